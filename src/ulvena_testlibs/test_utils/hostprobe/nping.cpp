// SSHCmd nping probes: on this session's VM, on the VM of a handle with a
// fixed source port, and once on a private VM behind this session's VM.
#include "hostprobe.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::shellword;

namespace {

// Builds nping command lines, runs them through a Python-level send method and turns the loss
// percentage in the reply into True or False. Values are quoted once for each shell that will
// parse them, so the shell count has to match the route the command takes. One extractor reads the
// loss for all the probes, but the verdicts differ: two accept a loss below a threshold or equal
// to zero, the third a loss inside a closed range. A reply without a figure counts as a failed
// try.
const char *kLostPattern = R"(Lost: \d+ \((.*)%\))";

// "sudo nping -c <count> --<protocol> -p <port> <target>"
py::str nping_command(py::handle target_ip, py::handle protocol, py::handle port, py::handle count, int shells) {
    // Each value is quoted separately, so one with a space stays a single argument. The option
    // names are left bare and need no quoting.
    return py::str(py::str("sudo nping -c ") + quoted(count, shells) + py::str(" --") + quoted(protocol, shells) +
                   py::str(" -p ") + quoted(port, shells) + py::str(" ") + quoted(target_ip, shells));
}

// The loss percentage nping reports in `text` ("Lost: 2 (40.00%)" gives
// 40.0); None when the text holds no such figure.
py::object nping_loss_figure(py::handle text) {
    // The group is greedy and runs to the last "%)" on the line, so it can pick up more than a
    // number; the conversion below then decides.
    py::object match = mod("re").attr("search")(kLostPattern, text);
    if (match.is_none()) return py::none();
    try {
        return pyglue::builtin("float")(match.attr("group")(1));
    } catch (py::error_already_set &e) {
        // Only a failed conversion means "no figure"; other Python errors go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();  // not a number: no loss figure
    }
}

// Returns at the first try that passes. A loss of 40.0 passes with loss_rate 50 but not with 40,
// as the comparison is strict; with the default 0 only a loss of exactly 0 passes.
py::object nping(py::object self, py::object target_ip, py::object protocol, py::object port, py::object count,
                 py::object retry, py::object loss_rate) {
    py::str command = nping_command(target_ip, protocol, port, count, kOneShell);
    // A retry of 0 gives an empty range: nothing is sent and the result is False.
    for (py::handle i : pyglue::builtin("range")(retry)) {
        py::object number = py::reinterpret_borrow<py::object>(i) + py::int_(1);
        self.attr("logger").attr("debug")(py::str("exec nping cmd for ") + py::str(number) + py::str(" time: ") +
                                          command);
        py::object output = self.attr("send_command")(command);
        self.attr("logger").attr("info")(py::str(" output of the nping:\n") + joined(output));
        // Expects a list of lines and looks only at the second-to-last, where nping puts its
        // packet totals, just above the closing "Nping done" line. A None reply fails the try
        // without raising.
        if (summary_loss_passes(output, &nping_loss_figure, loss_rate)) return py::bool_(true);
    }
    return py::bool_(false);
}

// Here loss_rate is the lower end of the accepted range, not a limit to stay under. With 50 and
// 100, a loss of 40.0 leads to another try, while 50.0 and 100.0 pass.
py::object nping_customized(py::object self, py::object src_vpc, py::object protocol, py::object target_ip,
                            py::object port_number, py::object port, py::object count, py::object loss_rate,
                            py::object high_rate, py::object retry) {
    // A private VM's handle relays the command through its jump VM: two shells.
    int shells = py::isinstance(src_vpc, mod("PrivateTestEC2")) ? kTwoShells : kOneShell;
    py::str command = py::str(py::str("sudo nping --") + quoted(protocol, shells) + py::str(" ") +
                              quoted(target_ip, shells) + py::str(" -g ") + quoted(port_number, shells) +
                              py::str(" -p ") + quoted(port, shells) + py::str(" -c ") + quoted(count, shells));
    for (py::handle i : pyglue::builtin("range")(retry)) {
        py::object number = py::reinterpret_borrow<py::object>(i) + py::int_(1);
        self.attr("logger").attr("debug")(py::str("exec nping cmd for ") + py::str(number) + py::str(" time: ") +
                                          command);
        // The handle's reply is used as one text, added to the log message as it is and searched
        // whole, whereas nping above works on a list of lines.
        py::object text = src_vpc.attr("send_command")(command);
        self.attr("logger").attr("info")(py::str(" output of the nping:\n") + text);
        py::object figure = nping_loss_figure(text);
        // Without a figure there is nothing to compare, and None would raise in the comparison
        // below.
        if (figure.is_none()) continue;
        if (less_equal(loss_rate, figure) && less_equal(figure, high_rate)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object help_test_nping_from_private_vm(py::object self, py::object privatevm_pri_ip, py::object target_ip,
                                           py::object protocol, py::object port, py::object count,
                                           py::object loss_rate) {
    // The jump VM's shell and then the private VM's shell parse the command.
    py::str command = nping_command(target_ip, protocol, port, count, kTwoShells);
    self.attr("logger").attr("debug")(py::str("exec nping cmd for private instance ") + py::str(privatevm_pri_ip) +
                                      py::str(": ") + command);
    // Runs once, with no retry. No user is passed, so the callee's own default applies.
    py::object output = self.attr("send_ssh_cmd_to_private_vm")(privatevm_pri_ip, command);
    return py::bool_(summary_loss_passes(output, &nping_loss_figure, loss_rate));
}

}  // namespace

HOSTPROBE_METHOD(SSHCmd, nping) {
    pyglue::def_method(cls, "nping", &nping, py::arg("target_ip"), py::arg("protocol"), py::arg("port"),
                       py::arg("count") = 5, py::arg("retry") = 3, py::arg("loss_rate") = 0);
}

// With the default range of 0 to 100 any percentage nping reports is accepted, so the call then
// checks only that a loss figure came back.
HOSTPROBE_METHOD(SSHCmd, nping_customized) {
    pyglue::def_method(cls, "nping_customized", &nping_customized, py::arg("src_vpc"), py::arg("protocol"),
                       py::arg("target_ip"), py::arg("port_number"), py::arg("port"), py::arg("count") = 5,
                       py::arg("loss_rate") = 0, py::arg("high_rate") = 100, py::arg("retry") = 3);
}

HOSTPROBE_METHOD(SSHCmd, help_test_nping_from_private_vm) {
    pyglue::def_method(cls, "help_test_nping_from_private_vm", &help_test_nping_from_private_vm,
                       py::arg("privatevm_pri_ip"), py::arg("target_ip"), py::arg("protocol"), py::arg("port"),
                       py::arg("count") = 5, py::arg("loss_rate") = 0);
}
