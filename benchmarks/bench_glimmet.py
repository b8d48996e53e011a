"""SecretString construction (selection + validating decode) and .plaintext with the obscuring
representer, vs the same steps written plainly in Python (base64 + the shift loop)."""
import base64
from collections import UserString

from harness import compare
from velmo.utils import glimmet


class Config:
    """An in-memory configuration, so that both sides time the secret handling, not file reads."""

    def __init__(self, key):
        self.sections = {"secrets": {"string": {"key": key}}}

    def get(self, key, default=None):
        return self.sections.get(key, default)


# The plain-Python way: a UserString that picks its representer from the configuration and
# decodes with the key of that moment.
class PyObscuring:
    def __init__(self, obj, prefix="string"):
        self.obj, self.prefix = obj, prefix

    @property
    def key(self):
        return cfg.get("secrets", {}).get(self.prefix, {}).get("key") or "velmo_default_key"

    def encode(self):
        key = self.key
        shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(self.obj.data))
        return base64.urlsafe_b64encode(shifted.encode()).decode()

    def decode(self):
        shifted = base64.urlsafe_b64decode(self.obj.data).decode("utf-8")
        key = self.key
        return "".join(chr((ord(c) - ord(key[i % len(key)]) + 256) % 256) for i, c in enumerate(shifted))


class PySecretString(UserString):
    def __init__(self, secret_string, representer_cls=None, prefix="string"):
        super().__init__(secret_string)
        configured = cfg.get("secrets", {}).get(prefix, {}).get("representer")
        self.representer_cls = representer_cls or configured or PyObscuring
        self.representer = self.representer_cls(self, prefix=prefix)
        try:
            self.plaintext
        except ImportError:
            raise
        except Exception as e:
            raise Exception("wrong format") from e

    @property
    def plaintext(self):
        return self.representer.decode()


cfg = Config("k3y-of-the-lab-setup")


def main():
    saved = glimmet.cfg
    glimmet.cfg = cfg
    try:
        for label, plaintext in (("a 16-character password", "Pa55w0rd!Pa55w0r"),
                                 ("a 4 KB secret", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" * 128)):
            encoded = glimmet.SecretString.from_plaintext(plaintext).data
            assert PySecretString(encoded).plaintext == plaintext
            compare(f"SecretString(...) of {label}",
                    lambda: glimmet.SecretString(encoded).data,
                    {"UserString + shift loop": lambda: PySecretString(encoded).data})
            ours, theirs = glimmet.SecretString(encoded), PySecretString(encoded)
            compare(f".plaintext of {label}",
                    lambda: ours.plaintext,
                    {"base64 + shift loop": lambda: theirs.plaintext})
    finally:
        glimmet.cfg = saved


if __name__ == "__main__":
    main()
