"""velmo: the network test-automation framework (only the parts this package needs)."""
