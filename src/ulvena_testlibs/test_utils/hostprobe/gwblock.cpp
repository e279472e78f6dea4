// ControllerSSH: block one source address on a gateway with an iptables DROP
// rule, and remove that block again.  Every command, the listings included,
// goes through the gateway relay.
#include "hostprobe.hpp"
#include "shellword.hpp"

namespace py = pybind11;
using namespace hostprobe;
using shellword::kTwoShells;

namespace {

const char *const kListCommand = "sudo iptables -L INPUT --line-numbers -n";

// A rule that drops everything from the address, as the listing shows it.
// The protocol column of such a rule reads "all" in older iptables releases
// and "0" from 1.8.9 on; both are the same rule.
const char *const kRulePattern = R"((\d+) +DROP +(?:all|0) +-- +%s +0\.0\.0\.0/0)";
const char *const kNumberedRuleTail = R"( +DROP +(?:all|0) +-- +)";
const char *const kAnyDestination = R"( +0\.0\.0\.0/0)";

py::object relay(py::object self, py::object gw_name, py::object gw_public_ip, py::object command) {
    return self.attr("send_ssh_gateway_command")(gw_name, gw_public_ip, command);
}

// The gateway's INPUT chain as one text; a failed relay lists nothing.
py::str input_chain(py::object self, py::object gw_name, py::object gw_public_ip) {
    return shellword::joined(relay(self, gw_name, gw_public_ip, py::str(kListCommand)));
}

py::object search(py::handle pattern, py::handle text) { return mod("re").attr("search")(pattern, text); }

py::object rule_match(py::handle block_ip, py::handle text) {
    return search(py::str(kRulePattern).attr("__mod__")(py::make_tuple(block_ip)), text);
}

// The rule's own match and target, the address quoted for the controller's
// shell and the gateway's login shell.
py::str rule_command(const char *action, py::handle block_ip) {
    return py::str(std::string("sudo iptables ") + action + " INPUT -s ") + shellword::quoted(block_ip, kTwoShells) +
           py::str(" -j DROP");
}

py::bool_ gateway_block_an_address(py::object self, py::object gw_name, py::object gw_public_ip,
                                   py::object block_ip) {
    py::object logger = self.attr("logger");
    if (!rule_match(block_ip, input_chain(self, gw_name, gw_public_ip)).is_none()) {
        logger.attr("warning")(py::str("the rule is already there to block %s").attr("__mod__")(py::make_tuple(block_ip)));
        return py::bool_(false);
    }
    relay(self, gw_name, gw_public_ip, rule_command("-A", block_ip));
    if (!rule_match(block_ip, input_chain(self, gw_name, gw_public_ip)).is_none()) {
        logger.attr("info")(py::str(gw_name) + py::str(" successfully add iptables rule to block ") + py::str(block_ip) +
                            py::str(" on this gateway"));
        return py::bool_(true);
    }
    logger.attr("info")(py::str("iptables rule is not added on %s").attr("__mod__")(py::make_tuple(gw_name)));
    return py::bool_(false);
}

// The relay sends a silent command up to three times.  Deleting by the
// rule's match and target removes one copy of the block per send and never a
// rule that merely moved up into the found rule's number.
py::bool_ gateway_delete_block_an_address(py::object self, py::object gw_name, py::object gw_public_ip,
                                          py::object block_ip) {
    py::object logger = self.attr("logger");
    py::object found = rule_match(block_ip, input_chain(self, gw_name, gw_public_ip));
    if (found.is_none()) {
        logger.attr("warning")("can not find rule, nothing to delete");
        return py::bool_(false);
    }
    py::str number = found.attr("group")(1);
    relay(self, gw_name, gw_public_ip, rule_command("-D", block_ip));
    py::str still = number + py::str(kNumberedRuleTail) + py::str(block_ip) + py::str(kAnyDestination);
    if (!search(still, input_chain(self, gw_name, gw_public_ip)).is_none()) {
        logger.attr("error")(py::str(gw_name) + py::str(" iptables rule to block ") + py::str(block_ip) +
                             py::str(" is not deleted"));
        return py::bool_(false);
    }
    logger.attr("info")(py::str(gw_name) + py::str(" successfully removed the iptables rule to block ") +
                        py::str(block_ip));
    return py::bool_(true);
}

}  // namespace

HOSTPROBE_METHOD(ControllerSSH, gateway_block_an_address) {
    pyglue::def_method(cls, "gateway_block_an_address", &gateway_block_an_address, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("block_ip"));
}

HOSTPROBE_METHOD(ControllerSSH, gateway_delete_block_an_address) {
    pyglue::def_method(cls, "gateway_delete_block_an_address", &gateway_delete_block_an_address, py::arg("gw_name"),
                       py::arg("gw_public_ip"), py::arg("block_ip"));
}
