// SSHCmd remote commands: run a shell command, upload a file over SFTP, run
// a command on a private VM through this session's VM, and read the address
// of one of the VM's interfaces.
#include "hostprobe.hpp"

#include <string>

namespace py = pybind11;
using namespace hostprobe;

namespace {

constexpr Py_ssize_t kChunk = 1 << 16;
// How often a quiet command is checked for its exit status.
constexpr double kStatusPoll = 0.2;

py::object monotonic() { return pyglue::attr("time", "monotonic")(); }

// Raise SSHException("SSH session not active") unless the session's client
// has a connection to run on: a transport that is up and logged in.  A client
// whose login was refused keeps a live transport that can open no channel (the
// server only drops it after its login grace time), so it counts as none.
void require_connection(py::object self) {
    py::object client = self.attr("ssh_client");
    py::object transport = client.is_none() ? py::none() : client.attr("get_transport")();
    if (transport.is_none() || !pyglue::truthy(transport.attr("is_active")()) ||
        !pyglue::truthy(transport.attr("is_authenticated")()))
        pyglue::raise(mod("SSHException"), "SSH session not active");
}

// Reads a command's output and error output off its channel as they arrive,
// so that a command printing more than the channel window never stalls.
struct ChannelReader {
    py::object chan;
    std::string out, err;

    explicit ChannelReader(py::object channel) : chan(std::move(channel)) {}

    // Move what has arrived into the buffers; true when anything came.
    bool pump() {
        bool moved = false;
        while (pyglue::truthy(chan.attr("recv_ready")())) {
            out += std::string(py::bytes(chan.attr("recv")(kChunk)));
            moved = true;
        }
        while (pyglue::truthy(chan.attr("recv_stderr_ready")())) {
            err += std::string(py::bytes(chan.attr("recv_stderr")(kChunk)));
            moved = true;
        }
        return moved;
    }

    // Sleep (GIL released) until data, end of file or `seconds` have passed.
    void wait(double seconds) {
        py::list fds;
        fds.append(chan);
        pyglue::attr("select", "select")(fds, py::list(), py::list(), seconds);
    }

    bool eof() const { return pyglue::truthy(chan.attr("eof_received")) || pyglue::truthy(chan.attr("closed")); }

    // Wait for the exit status, with no time limit, reading output meanwhile.
    py::object exit_status() {
        while (!pyglue::truthy(chan.attr("exit_status_ready")())) {
            if (eof()) break;  // nothing more can arrive before the status
            if (!pump()) wait(kStatusPoll);
        }
        return chan.attr("recv_exit_status")();
    }

    // Read until the end of the streams.  Like a blocking read on the
    // channel, a silence longer than the channel's time-out raises
    // socket.timeout.
    void drain() {
        py::object timeout = chan.attr("gettimeout")();
        double limit = timeout.is_none() ? -1 : timeout.cast<double>();
        double quiet_since = monotonic().cast<double>();
        while (true) {
            bool moved = pump();
            if (eof() && !pyglue::truthy(chan.attr("recv_ready")()) &&
                !pyglue::truthy(chan.attr("recv_stderr_ready")()))
                return;
            double now = monotonic().cast<double>();
            if (moved) {
                quiet_since = now;
                continue;
            }
            double left = limit < 0 ? kStatusPoll : limit - (now - quiet_since);
            if (left <= 0) pyglue::raise(pyglue::attr("socket", "timeout"));
            wait(left < kStatusPoll ? left : kStatusPoll);
        }
    }
};

// The output as paramiko's readlines() gives it: split after every line
// feed, each line decoded as UTF-8 (strict).
py::list output_lines(const std::string &data) {
    py::list lines;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        end = end == std::string::npos ? data.size() : end + 1;
        PyObject *line = PyUnicode_DecodeUTF8(data.data() + start, (Py_ssize_t)(end - start), "strict");
        if (!line) throw py::error_already_set();
        lines.append(py::reinterpret_steal<py::object>(line));
        start = end;
    }
    return lines;
}

py::str joined(py::handle lines) {
    if (lines.is_none()) return py::str("");
    return py::str("").attr("join")(lines);
}

py::object send_command(py::object self, py::object scmd, py::object timeout) {
    py::object logger = self.attr("logger");
    logger.attr("info")(py::str("send the command ") + scmd + py::str(" to execute via SSH"));

    py::object ssh_exception = mod("SSHException");
    std::unique_ptr<CommandStreams> streams;
    std::unique_ptr<ChannelReader> reader;
    try {
        require_connection(self);
        streams.reset(new CommandStreams(self.attr("ssh_client"), scmd + py::str("\n"),
                                         py::dict(py::arg("timeout") = timeout)));
        reader.reset(new ChannelReader(streams->stdout_file().attr("channel")));
        py::object status = reader->exit_status();
        if (status > py::int_(0)) {
            reader->drain();
            logger.attr("info")(py::bytes(reader->err).attr("decode")("utf-8", "replace"));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(ssh_exception)) throw;
        py::object exc = py::reinterpret_borrow<py::object>(e.value());
        logger.attr("error")(py::str("Failed to execute the command: SSHException {}").format(exc),
                             py::arg("exc_info") = exc);
        return py::none();
    }

    return pyglue::try_except(
        [&]() -> py::object {
            reader->drain();
            py::list lines = output_lines(reader->out);
            logger.attr("info")(py::str("stdout.readlines: {}").format(lines));
            return std::move(lines);
        },
        [&](py::object) -> py::object {
            logger.attr("info")("Here we are at fault, and will set return to None");
            return py::none();
        });
}

py::object upload_file(py::object self, py::object local_file, py::object remote_file) {
    py::object logger = self.attr("logger");
    logger.attr("info")("Start to upload file to remote host");
    try {
        require_connection(self);
        py::object sftp = self.attr("ssh_client").attr("open_sftp")();
        try {
            logger.attr("info")(py::str("Upload the local file {} to remote path {}").format(local_file, remote_file));
            sftp.attr("put")(local_file, remote_file);
        } catch (py::error_already_set &) {
            pyglue::try_except([&] { return sftp.attr("close")(); }, [](py::object) { return py::object(); });
            throw;
        }
        sftp.attr("close")();
        return py::bool_(true);
    } catch (py::error_already_set &e) {
        if (!e.matches(mod("SSHException"))) throw;
        logger.attr("error")("Could not establish sftp connection",
                             py::arg("exc_info") = py::reinterpret_borrow<py::object>(e.value()));
        return py::none();
    }
}

py::object send_ssh_cmd_to_private_vm(py::object self, py::object privatevm_pri_ip, py::object cmd,
                                      py::object user) {
    // The destination is one word for the VM's shell; the command is run as given.
    py::object destination = pyglue::attr("shlex", "quote")(py::str(user) + py::str("@") + py::str(privatevm_pri_ip));
    py::object command = py::str("ssh -o StrictHostKeyChecking=no ") + destination + py::str(" ") + py::str(cmd) +
                         py::str(" 2>&1");
    py::object result = self.attr("send_command")(command);
    self.attr("logger").attr("info")(py::str(" output of the command from private vm:\n") + joined(result));
    return result;
}

py::object get_vm_private_ip(py::object self, py::object interface) {
    py::object name = pyglue::attr("shlex", "quote")(py::str(interface));
    py::object command = py::str("ifconfig %s | grep 'inet' | cut -d: -f2 | awk '{print $2}' | tr -d '\n'")
                             .attr("__mod__")(name);
    py::object result = self.attr("send_command")(command);
    self.attr("logger").attr("info")(py::str("Output of the command from VM:\n") + joined(result));
    return result;
}

}  // namespace

HOSTPROBE_METHOD(SSHCmd, send_command) {
    pyglue::def_method(cls, "send_command", &send_command, py::arg("scmd"), py::arg("timeout") = 60);
}

HOSTPROBE_METHOD(SSHCmd, upload_file) {
    pyglue::def_method(cls, "upload_file", &upload_file, py::arg("local_file"), py::arg("remote_file"));
}

HOSTPROBE_METHOD(SSHCmd, send_ssh_cmd_to_private_vm) {
    pyglue::def_method(cls, "send_ssh_cmd_to_private_vm", &send_ssh_cmd_to_private_vm, py::arg("privatevm_pri_ip"),
                       py::arg("cmd"), py::arg("user") = "ubuntu");
}

HOSTPROBE_METHOD(SSHCmd, get_vm_private_ip) {
    pyglue::def_method(cls, "get_vm_private_ip", &get_vm_private_ip, py::arg("interface"));
}
