// velmo.utils.quellor: a double Ctrl-C guard. Once armed, the first SIGINT only logs, runs the
// caller's callback and puts the normal interrupt handling back, so that a second one interrupts.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;
using glue::Level;

namespace {

// The handler installed for SIGINT, bound to its callback as the first argument (the
// interpreter then calls it with `signum` and `frame`).
nb::object sigint_handler(Call &c) {
    nb::handle callback = c[0], frame = c[2];
    nb::object pid = c.global(GLUE_NAME("os")).attr(GLUE_NAME("getpid"))();
    glue::log(c, Level::debug,
              glue::format("PID-%S received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process",
                           pid.ptr()));
    if (glue::truth(callback)) callback(frame);
    c.global(GLUE_NAME("restore_sigint_handler"))();
    return nb::none();
}

nb::object enable_double_ctrl_c(Call &c) {
    nb::object bare = glue::function_object<sigint_handler>(
        c.self, "sigint_handler", "callback, signum, frame",
        "Log the interrupt, call *callback* with the interrupted frame and restore\n"
        "the normal SIGINT handling, so that the next Ctrl-C interrupts.");
    nb::object handler = glue::import("functools").attr(GLUE_NAME("partial"))(bare, c[0]);
    nb::object signal = c.global(GLUE_NAME("signal"));
    signal.attr(GLUE_NAME("signal"))(signal.attr(GLUE_NAME("SIGINT")), handler);
    return nb::none();
}

nb::object restore_sigint_handler(Call &c) {
    glue::log(c, Level::debug, "Resetting SIGINT handler");
    try {
        nb::object signal = c.global(GLUE_NAME("signal"));
        signal.attr(GLUE_NAME("signal"))(signal.attr(GLUE_NAME("SIGINT")), signal.attr(GLUE_NAME("default_int_handler")));
    } catch (nb::python_error &dropped) {
        // Whatever went wrong, SIGINT must not stay with the guard's handler: fall back to the
        // system's default action. A failure of that propagates, chained to the dropped one.
        glue::ExceptScope handling(dropped);
        glue::log(c, Level::warning, "Failed to re-use signal.default_int_handler");
        glue::log(c, Level::warning, "Reverting to signal.SIG_DFL instead...");
        nb::object signal = c.global(GLUE_NAME("signal"));
        signal.attr(GLUE_NAME("signal"))(signal.attr(GLUE_NAME("SIGINT")), signal.attr(GLUE_NAME("SIG_DFL")));
    }
    return nb::none();
}

} // namespace

GLUE_NB_MODULE(quellor, m) {
    m.attr("__doc__") = "A double Ctrl-C guard: the first SIGINT is survived, the second interrupts.";
    m.attr("os") = glue::import("os");
    m.attr("signal") = glue::import("signal");
    m.attr("logging") = glue::import("logging");
    m.attr("logger") = m.attr("logging").attr("getLogger")("velmo.utils.quellor");

    glue::function<enable_double_ctrl_c>(
        m, "enable_double_ctrl_c", "callback=None",
        "Make the process quit only after two Ctrl-C (SIGINT).\n"
        "\n"
        "The first Ctrl-C does nothing but log a DEBUG line and call *callback*, when one is\n"
        "given, with the current stack frame as its only argument; it then restores the\n"
        "normal SIGINT handling, so that the second Ctrl-C raises KeyboardInterrupt.\n"
        "Calling this again replaces the armed handler and its callback.");

    glue::function<restore_sigint_handler>(
        m, "restore_sigint_handler", "",
        "Restore the normal SIGINT handling (signal.default_int_handler, which raises\n"
        "KeyboardInterrupt). Should that fail, fall back to signal.SIG_DFL, the system's\n"
        "default action, after logging two warnings.");
}
