// SSHCmd ping probes: ping with retries, the packet-size sweep, the fixed
// ping of an instance's private address, and one ping run on a private VM
// reached through this session's VM.
#include "hostprobe.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::shellword;

namespace {

// "[sudo ]ping <target> -s <size> -c <count> -i <interval>[ -W <wait>][ -M dont]"
py::str ping_command(py::handle target, py::handle size, py::handle count, py::handle interval,
                     py::handle DF, py::handle wait, int shells) {
    py::object text = py::str("ping ") + quoted(target, shells) + py::str(" -s ") + quoted(size, shells) +
                      py::str(" -c ") + quoted(count, shells) + py::str(" -i ") + quoted(interval, shells);
    // ping refuses intervals below 0.2 s to unprivileged users.
    if (less(interval, py::float_(0.2))) text = py::str("sudo ") + text;
    // "%d" lets only a number through and drops any fraction, so this value needs no quoting; text
    // raises TypeError. None and 0 leave the option out.
    if (pyglue::truthy(wait)) text = text + py::str(" -W %d").attr("__mod__")(wait);
    // Compared with 0 and not tested for truth, because the default None must leave ping's own
    // fragmentation setting alone. Python's False equals 0 and so adds the option too.
    if (equal(DF, py::int_(0))) text = text + py::str(" -M dont");
    return py::str(text);
}

py::object ping(py::object self, py::object ip, py::object size, py::object count, py::object interval,
                py::object DF, py::object wait, py::object retry, py::object loss_rate) {
    py::str ping_cmd = ping_command(ip, size, count, interval, DF, wait, kOneShell);
    // Counts from 1 so that the log shows the try number: retry 3 gives 1, 2 and 3. A retry of 0
    // gives no try and the result False.
    py::object tries = pyglue::builtin("range")(1, retry + py::int_(1));
    for (py::handle i : tries) {
        self.attr("logger").attr("debug")(py::str("exec ping cmd for ") + py::str(i) + py::str(" time: ") + ping_cmd);
        // Made anew for each try and destroyed at the end of the loop body, on the early return as
        // well.
        CommandStreams streams(self.attr("ssh_client"), ping_cmd + py::str("\n"));
        // Reads up to the end of the output, so the call blocks until the remote ping has
        // finished.
        py::object lines = streams.stdout_file().attr("readlines")();
        self.attr("logger").attr("debug")(py::str("ping output is:\n") + joined(lines));
        for (py::handle line : lines) {
            py::object figure = ping_loss_figure(line);
            if (figure.is_none()) continue;
            // For "10% packet loss" the figure is 10, which passes with loss_rate 20 but not with
            // 10. The default 0 accepts only a loss of 0.
            if (loss_passes(figure, loss_rate)) return py::bool_(true);
            break;  // the first loss figure decides the try
        }
    }
    return py::bool_(false);
}

// Returns the sizes that failed, so an empty list means success: the truth value is the reverse of
// what ping returns.
py::object sweep_ping(py::object self, py::object ip, py::object min, py::object max, py::object step,
                      py::object count, py::object retry, py::object DF, py::object cont_when_fail) {
    py::list fail_sizes;
    // max is excluded. The defaults 36, 18024 and 100 give 36, 136 and so on up to 17936, which is
    // 180 sizes.
    py::object sizes = pyglue::builtin("range")(min, max, step);
    for (py::handle size : sizes) {
        bool passed = false;
        // With retry 0 no ping is sent, passed stays false and the size is recorded as failed.
        for (py::handle attempt : pyglue::builtin("range")(retry)) {
            (void)attempt;
            // The inner call keeps ping's own default of three tries and its zero-loss rule, so
            // with retry 2 a failing size costs up to six ping runs. The interval of 0.01 is below
            // 0.2, so these run under sudo.
            py::object ok = self.attr("ping")(ip, size, count, py::arg("interval") = 0.01,
                                              py::arg("DF") = DF, py::arg("wait") = 2);
            if (pyglue::truthy(ok)) {
                passed = true;
                break;
            }
        }
        if (passed) continue;
        self.attr("logger").attr("error")(py::str("ping failed for size %d").attr("__mod__")(size));
        fail_sizes.append(size);
        // Stops at the first failing size, so the list then holds just that one.
        if (!pyglue::truthy(cont_when_fail)) return std::move(fail_sizes);
    }
    if (pyglue::truthy(fail_sizes))
        self.attr("logger").attr("error")(py::str("ping failed sizes: %s").attr("__mod__")(py::str(fail_sizes)));
    return std::move(fail_sizes);
}

// Takes no loss threshold or packet size from the caller: a run of ten packets passes when its
// loss is under 20 percent.
py::object ping_private_ip_of_instance(py::object self, py::object private_ip, py::object retry) {
    bool ping_passed = false;
    for (py::handle attempt : pyglue::builtin("range")(retry)) {
        (void)attempt;
        // The flag is looked at only when the next run would start, so the five-second pause also
        // follows the run that passed.
        if (ping_passed) break;
        // Joined on every run: an address that is not text fails only once a run starts.
        py::str command = concat_quoted("ping ", private_ip, kOneShell);
        CommandStreams streams(self.attr("ssh_client"), command + py::str(" -c 10\n"));
        py::object lines = streams.stdout_file().attr("readlines")();
        for (py::handle line : lines) {
            self.attr("logger").attr("debug")(line);
            py::object figure = ping_loss_figure(line);
            // With ten packets sent, one lost gives 10 and passes, while two lost give 20 and
            // fail. The remaining lines are still read and logged.
            if (!figure.is_none() && less(figure, py::int_(20))) ping_passed = true;
        }
        mod("time").attr("sleep")(5);
    }
    if (ping_passed) {
        self.attr("logger").attr("info")(pyglue::format("Pings to instance {} passed", private_ip));
        return py::bool_(true);
    }
    self.attr("logger").attr("error")(pyglue::format("Pings to instance {} failed", private_ip));
    return py::bool_(false);
}

// One run without retries. Interval, DF and wait act as in ping above, including the sudo prefix,
// which then applies on the private VM.
py::object help_test_ping_from_private_vm(py::object self, py::object privatevm_pri_ip, py::object target_ip,
                                          py::object size, py::object count, py::object interval, py::object DF,
                                          py::object wait, py::object loss_rate, py::object user) {
    // The jump VM's shell and then the private VM's shell parse the command.
    py::str ping_cmd = ping_command(target_ip, size, count, interval, DF, wait, kTwoShells);
    self.attr("logger").attr("debug")(py::str("exec ping cmd for private instance ") + py::str(privatevm_pri_ip) +
                                      py::str(": ") + ping_cmd);
    py::object output = self.attr("send_ssh_cmd_to_private_vm")(privatevm_pri_ip, ping_cmd, py::arg("user") = user);
    // Judges only the second-to-last line, which is ping's packet summary when the round-trip
    // times follow it. A missing line or figure gives False.
    return py::bool_(summary_loss_passes(output, &ping_loss_figure, loss_rate));
}

}  // namespace

HOSTPROBE_METHOD(SSHCmd, ping) {
    pyglue::def_method(cls, "ping", &ping, py::arg("ip"), py::arg("size") = 56, py::arg("count") = 10,
                       py::arg("interval") = 1, py::arg("DF") = py::none(), py::arg("wait") = py::none(),
                       py::arg("retry") = 3, py::arg("loss_rate") = 0);
}

// DF defaults to 0 here but to None in ping, so a sweep asks for "-M dont" unless told otherwise,
// and its larger packets may be fragmented.
HOSTPROBE_METHOD(SSHCmd, sweep_ping) {
    pyglue::def_method(cls, "sweep_ping", &sweep_ping, py::arg("ip"), py::arg("min") = 36, py::arg("max") = 18024,
                       py::arg("step") = 100, py::arg("count") = 10, py::arg("retry") = 2, py::arg("DF") = 0,
                       py::arg("cont_when_fail") = false);
}

HOSTPROBE_METHOD(SSHCmd, ping_private_ip_of_instance) {
    pyglue::def_method(cls, "ping_private_ip_of_instance", &ping_private_ip_of_instance, py::arg("private_ip"),
                       py::arg("retry") = 10);
}

// The user "ubuntu" is handed on to send_ssh_cmd_to_private_vm; images with another login name
// need it set by the caller.
HOSTPROBE_METHOD(SSHCmd, help_test_ping_from_private_vm) {
    pyglue::def_method(cls, "help_test_ping_from_private_vm", &help_test_ping_from_private_vm,
                       py::arg("privatevm_pri_ip"), py::arg("target_ip"), py::arg("size") = 56,
                       py::arg("count") = 10, py::arg("interval") = 1, py::arg("DF") = py::none(),
                       py::arg("wait") = py::none(), py::arg("loss_rate") = 0, py::arg("user") = "ubuntu");
}
