// E2ETest capture checks on a target VM: the private VM pings, a background
// tcpdump on the target captures the first ICMP packets, and the capture file
// read back is searched for the echo request with the expected addresses.
#include "e2e.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::e2e;
using namespace pybind11::literals;

namespace {

// Relative names, so the capture and the later cat must run in the same working directory on the
// target. The firewall check has a file of its own; the other checks share this one, and each new
// capture overwrites it.
const char *const kSnatFile = "snat_single_ip1";
const char *const kFirewallFile = "tcpdump_output_file";
const char *const kSourceFound = "private vm's internet packet sent with expect source ip";

// The logger is fetched from the test object on each call, so a logger replaced between calls is
// picked up.
py::object info(py::object self) { return self.attr("logger").attr("info"); }
py::object error(py::object self) { return self.attr("logger").attr("error"); }

// What one capture check sends and says.
struct Capture {
    // The address to ping, which can differ from the one searched for in the capture: a ping to a
    // public address arrives with the target's private address as its destination.
    py::object ping_address;
    // Applies only to the ping before the capture; the ping that is captured always uses a retry
    // value of 1.
    int pre_ping_retry;
    py::str command;       // the background tcpdump started on the target
    const char *file;      // its output file, read back with cat
    py::str expectation;   // logged before the read
};

// "sudo tcpdump -c 2 -ni <interface> icmp &> <file> &"; the interface name is
// quoted for the target's login shell (plain names stay as they are).
py::str capture_command(py::handle interface, const char *file) {
    // For eth0 and the first file this gives "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1
    // &". The -n keeps addresses numeric, which the search patterns rely on, and the last & lets
    // the shell return while tcpdump waits. Only the interface is quoted, so file must be a plain
    // word.
    return py::str(py::str("sudo tcpdump -c 2 -ni ") + shellword::quoted(interface, shellword::kOneShell) +
                   py::str(" icmp &> ") + py::str(file) + py::str(" &"));
}

// The shared capture procedure.  Returns the capture text, or None when the
// pre-ping or the capture ping failed (that is logged here).
py::object run_capture(py::object self, py::object private_ec2, py::object target_ec2, const Capture &capture) {
    // Both pings demand a loss rate of 0 and differ only in packet count and retry value.
    auto ping = [&](int count, int retry) {
        return pyglue::truthy(private_ec2.attr("ping")(capture.ping_address, "count"_a = count, "retry"_a = retry,
                                                       "loss_rate"_a = 0));
    };
    // Proves the path works before tcpdump starts, so these packets do not use up the two that the
    // capture takes.
    if (!ping(5, capture.pre_ping_retry)) {
        error(self)("can not ping target ec2");
        return py::none();
    }
    info(self)("setup tcpdump on target ec2");
    // Has to come before the next ping, which supplies the traffic to be captured.
    target_ec2.attr("ssh").attr("send_command")(capture.command);
    // tcpdump exits after two ICMP packets, which may be one request and its reply, so two pings
    // are enough to fill the capture.
    if (!ping(2, 1)) {
        error(self)("can not ping target ec2");
        return py::none();
    }
    info(self)(capture.expectation);
    // The newline ends the command line for the remote shell.
    py::str read_command = py::str(std::string("cat ") + capture.file + "\n");
    py::str output = read_back(target_ec2.attr("ssh").attr("ssh_client"), read_command, [] {});
    info(self)(percent_whole("tcpdump output:\n%s", output));
    // Text without any matching packet is still returned as text. Callers can therefore tell None,
    // already logged here, from a capture that fails their own search.
    return std::move(output);
}

// Including "echo request" keeps replies out; they carry the two addresses the other way round.
py::str request_pattern(py::handle source, py::handle destination) {
    return packet_pattern(source, destination, ": ICMP echo request");
}

// Judges a capture by one fixed pattern.
py::bool_ found(py::object self, py::handle output, py::handle pattern, const char *found_line,
                const char *missing_fmt, py::handle expected) {
    // One matching packet anywhere in the capture is enough; the other lines are not checked.
    if (!search(pattern, output).is_none()) {
        info(self)(found_line);
        return py::bool_(true);
    }
    // missing_fmt must contain exactly one %s, which is filled with the expected address.
    error(self)(percent_whole(missing_fmt, expected));
    return py::bool_(false);
}

py::bool_ verify_internet_traffic_source_ip(py::object self, py::object private_ec2, py::object target_ec2,
                                            py::object expect_source_ip) {
    // The ping goes to the public address, but the pattern below uses the private one, because AWS
    // translates the public address before the packet reaches the instance's interface.
    Capture capture{target_ec2.attr("public_ip"), 3, capture_command(py::str("eth0"), kSnatFile), kSnatFile,
                    percent_whole("verify from target that ping packet source ip should be: %s", expect_source_ip)};
    py::object output = run_capture(self, private_ec2, target_ec2, capture);
    if (output.is_none()) return py::bool_(false);
    return found(self, output, request_pattern(expect_source_ip, target_ec2.attr("private_ip")), kSourceFound,
                 "source ip is not %s!", expect_source_ip);
}

// The list-taking checks: the source of the first echo request to the
// target's private address must be one of `expect_source_ip`, counted in
// `src_ip_count` when that tally is given.
py::bool_ source_in_list(py::object self, py::object private_ec2, py::object target_ec2, py::object expect_source_ip,
                         py::object src_ip_count, const char *file, bool log_match) {
    Capture capture{target_ec2.attr("public_ip"), 4, capture_command(py::str("eth0"), file), file,
                    percent_whole("verify from target that ping packet source ip should be or be one of: %s",
                                  expect_source_ip)};
    py::object output = run_capture(self, private_ec2, target_ec2, capture);
    if (output.is_none()) return py::bool_(false);

    py::str pattern = percent_whole("IP (.*) > %s: ICMP echo request", target_ec2.attr("private_ip"));
    py::object match = search(pattern, output);
    // Logged before the None test, so a capture without a match leaves a "match: None" line as
    // well.
    if (log_match) info(self)(percent_whole("match: %s", match));
    if (match.is_none()) {
        error(self)(percent_whole("source ip is not one of %s!", expect_source_ip));
        return py::bool_(false);
    }
    py::object source = match.attr("group")(1);
    // This tests truth and not just None: an empty dict is false in Python, so it is treated like
    // a missing tally and stays empty.
    if (pyglue::truthy(src_ip_count)) {
        // A source the tally has no entry for is added to it with the count 1.
        py::object seen = py::int_(0);
        try {
            seen = src_ip_count[source];
        } catch (py::error_already_set &e) {
            // Only a KeyError means "no entry yet"; any other error from the tally goes on to the
            // caller.
            if (!e.matches(PyExc_KeyError)) throw;
        }
        seen = in_place_add(seen, py::int_(1));
        src_ip_count[source] = seen;
    }
    if (contains_item(expect_source_ip, source)) {
        info(self)(kSourceFound);
        return py::bool_(true);
    }
    error(self)(percent_whole("source ip is not one of %s!", expect_source_ip));
    return py::bool_(false);
}

// Differs from the with_count variant only in its capture file and in logging the match.
py::bool_ verify_internet_firewall_traffic_source_ip(py::object self, py::object private_ec2, py::object target_ec2,
                                                     py::object expect_source_ip, py::object src_ip_count) {
    return source_in_list(self, private_ec2, target_ec2, expect_source_ip, src_ip_count, kFirewallFile, true);
}

py::bool_ verify_internet_traffic_source_ip_with_count(py::object self, py::object private_ec2, py::object target_ec2,
                                                       py::object expect_source_ip, py::object src_ip_count) {
    return source_in_list(self, private_ec2, target_ec2, expect_source_ip, src_ip_count, kSnatFile, false);
}

// Here the expected value is the destination: the source is fixed to the private VM's own address,
// and target_ip is only what gets pinged.
py::bool_ verify_traffic_destination_ip(py::object self, py::object private_ec2, py::object target_ec2,
                                        py::object target_ip, py::object expect_destination_ip) {
    Capture capture{target_ip, 5, capture_command(py::str("eth0"), kSnatFile), kSnatFile,
                    percent_whole("verify from target that ping packet destination ip should be: %s",
                                  expect_destination_ip)};
    py::object output = run_capture(self, private_ec2, target_ec2, capture);
    if (output.is_none()) return py::bool_(false);
    return found(self, output, request_pattern(private_ec2.attr("private_ip"), expect_destination_ip),
                 "private vm's internet packet sent with expect destination ip", "destination ip is not %s!",
                 expect_destination_ip);
}

// The only check whose capture interface the caller chooses; the others listen on eth0. Whatever
// target_ip is pinged, the request must show the target's private address as its destination.
py::bool_ verify_traffic_source_ip(py::object self, py::object private_ec2, py::object target_ec2,
                                   py::object target_ip, py::object expect_source_ip, py::object interface) {
    Capture capture{target_ip, 5, capture_command(interface, kSnatFile), kSnatFile,
                    percent_whole("verify from target that ping packet source ip should be: %s", expect_source_ip)};
    py::object output = run_capture(self, private_ec2, target_ec2, capture);
    if (output.is_none()) return py::bool_(false);
    return found(self, output, request_pattern(expect_source_ip, target_ec2.attr("private_ip")), kSourceFound,
                 "source ip is not %s!", expect_source_ip);
}

}  // namespace

HOSTPROBE_METHOD(E2ETest, verify_internet_traffic_source_ip) {
    pyglue::def_method(cls, "verify_internet_traffic_source_ip", &verify_internet_traffic_source_ip,
                       py::arg("private_ec2"), py::arg("target_ec2"), py::arg("expect_source_ip"));
}

// With the default of None for src_ip_count nothing is tallied, and only the address check decides
// the result.
HOSTPROBE_METHOD(E2ETest, verify_internet_firewall_traffic_source_ip) {
    pyglue::def_method(cls, "verify_internet_firewall_traffic_source_ip", &verify_internet_firewall_traffic_source_ip,
                       py::arg("private_ec2"), py::arg("target_ec2"), py::arg("expect_source_ip"),
                       py::arg("src_ip_count") = py::none());
}

HOSTPROBE_METHOD(E2ETest, verify_internet_traffic_source_ip_with_count) {
    pyglue::def_method(cls, "verify_internet_traffic_source_ip_with_count",
                       &verify_internet_traffic_source_ip_with_count, py::arg("private_ec2"), py::arg("target_ec2"),
                       py::arg("expect_source_ip"), py::arg("src_ip_count") = py::none());
}

HOSTPROBE_METHOD(E2ETest, verify_traffic_destination_ip) {
    pyglue::def_method(cls, "verify_traffic_destination_ip", &verify_traffic_destination_ip, py::arg("private_ec2"),
                       py::arg("target_ec2"), py::arg("target_ip"), py::arg("expect_destination_ip"));
}

// The eth0 default makes a call without an interface capture on the same one as the other checks.
HOSTPROBE_METHOD(E2ETest, verify_traffic_source_ip) {
    pyglue::def_method(cls, "verify_traffic_source_ip", &verify_traffic_source_ip, py::arg("private_ec2"),
                       py::arg("target_ec2"), py::arg("target_ip"), py::arg("expect_source_ip"),
                       py::arg("interface") = "eth0");
}
