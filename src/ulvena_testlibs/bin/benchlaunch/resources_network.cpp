// The VPC of a subnet, the two test security groups and the test instance's
// second network interface.
#include "resources.hpp"

namespace benchlaunch {

using namespace pybind11::literals;

namespace {

// ------------------------------------------------------------ security groups

// The id of the group named `sg_name` in the VPC, or None.
py::object get_sg_id(py::object ec2_client, py::object vpc_id, py::object sg_name) {
    py::object logger = package_logger();
    py::list filters;
    // EC2 combines the filters with AND. A group name is unique within its VPC, so the listing
    // holds one group or none, and the first entry below is the answer.
    filters.append(filter("vpc-id", {vpc_id}));
    filters.append(filter("group-name", {sg_name}));
    return pyglue::try_except(
        [&]() -> py::object {
            py::object groups = ec2_client.attr("describe_security_groups")("Filters"_a = filters)["SecurityGroups"];
            if (py::len(groups) == 0) return py::none();
            return groups[py::int_(0)]["GroupId"];
        },
        [&](py::object exc) -> py::object {
            // Errors that did not come from EC2 go on to the caller. A client error of whatever
            // code ends in None, the same answer as an empty listing, and create_sg and
            // create_private_inf_sg take None as the cue to create the group.
            if (!is_client_error(exc)) reraise(exc);
            if (has_error_code(exc, "InvalidGroup.NotFound"))
                log_error(logger, {text("  **Error** SG not found "), sg_name, text(" in "), vpc_id});
            return py::none();
        });
}

// Builds the arguments for create_security_group. The name given here becomes the GroupName that
// get_sg_id filters on, so a later run finds the group again only while both use the same
// constant.
py::dict sg_request(const char *name, py::object vpc_id, py::object args) {
    py::object rt_tags = args.attr("tag_resource");
    py::dict request;
    request["Description"] = "Ulvena test ec2";
    request["GroupName"] = name;
    request["VpcId"] = vpc_id;
    // The flag is true for a tag_resource other than None, an empty one included.
    request["TagSpecifications"] = tag_specifications("security-group", name, !rt_tags.is_none(), rt_tags);
    return request;
}

// The caller's public address as the address-echo service reports it.  The
// answer becomes an ingress rule, so it must be one IPv4 address and nothing
// else.
py::str public_address() {
    py::dict params;
    params["format"] = "json";
    py::object reply = mod("requests").attr("get")(mod("PUBLIC_IP_URL"), "params"_a = params,
                                                   "timeout"_a = mod("PUBLIC_IP_TIMEOUT"), "verify"_a = true);
    py::object ip = reply.attr("json")()["ip"];
    // Python's IPv4Address also accepts an integer, so a bare JSON number would pass the parsing
    // below as some address. The type is therefore checked first, and repr() shows the odd answer
    // unambiguously in the error.
    if (!PyUnicode_Check(ip.ptr()))
        pyglue::raise(pyglue::builtin("ValueError"), concat({text("address-echo answer is not an IPv4 address: "),
                                                          pyglue::builtin("repr")(ip)}));
    // IPv4Address raises a ValueError for text that is not one dotted address, such as an IPv6
    // address or a range with a "/" suffix. The text returned is thus a single host, ready for the
    // "/32" that ssh_rule appends.
    return py::str(mod("ipaddress").attr("IPv4Address")(ip));
}

// The IpPermissions list for one host and one port: "/32" fixes all 32 bits of the address, and
// FromPort equal to ToPort makes a range holding port 22 alone.
py::list ssh_rule(py::object address) {
    py::dict range;
    range["CidrIp"] = concat({address, text("/32")});
    range["Description"] = "SSH access from the workflow engine";
    py::list ranges;
    ranges.append(range);
    py::dict permission;
    permission["FromPort"] = 22;
    permission["IpProtocol"] = "tcp";
    permission["IpRanges"] = ranges;
    permission["ToPort"] = 22;
    py::list permissions;
    permissions.append(permission);
    return permissions;
}

// Creates the group of `request` and logs its id; None in a dry run.
py::object create_group(py::handle logger, py::object ec2_client, py::dict request, py::object args) {
    // Returns before the request goes out, so None means that no group exists; create_sg then
    // skips the ingress rule as well.
    if (dry_run_equals_true(args)) return py::none();
    py::object id = ec2_client.attr("create_security_group")(**request)["GroupId"];
    log_info(logger, {text("  "), id});
    return id;
}

// The SSH group this run has just made, whose rule failed, is deleted again:
// every later deploy reuses the group as it finds it, and one without its
// rule would let no test instance be reached.  The deletion goes out also
// after a signal, as the rule did.
void delete_new_ssh_group(py::handle logger, py::object ec2_client, py::object id) {
    interrupt::Cleanup cleanup;
    // A failed deletion is logged and goes no further. create_sg calls this from its own failure
    // handler and must still reach its exit with status 1.
    pyglue::try_except(
        [&]() {
            ec2_client.attr("delete_security_group")("GroupId"_a = id);
            log_info(logger, {text("  deleted SG "), text(kSgName), text(" "), id, text(" again")});
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** cannot delete SG "), text(kSgName), text(" "), id,
                               text(" again: "), exc});
            // A client error is already told by its text in the line above; for other errors the
            // traceback is needed to find the cause.
            if (!is_client_error(exc)) print_traceback(exc);
        });
}

// The SSH security group's id, existing or new (with its rule for the
// caller's public address); None in a dry run when it does not exist.
py::object create_sg(py::object ec2_client, py::object vpc_id, py::object args) {
    py::object logger = package_logger();
    py::object found = mod("getSgId")(ec2_client, vpc_id, kSgName);
    // A group that exists is returned before public_address is asked, and its ingress rules are
    // neither read nor changed on this path.
    if (!found.is_none()) {
        log_info(logger, {text("- Reuse existing SG ulvena-test-ec2-sg "), found, text(" in "), vpc_id});
        return found;
    }
    py::dict request = sg_request(kSgName, vpc_id, args);
    log_info(logger, {text("- Create SG ulvena-test-ec2-sg in "), vpc_id});
    // Declared outside both lambdas and captured by reference, so that the failure handler can
    // tell how far the work got: None means there is no group to undo, an id means that the group
    // was made and a later step failed.
    py::object id = py::none();
    return pyglue::try_except(
        [&]() -> py::object {
            // The address is fetched before the group is created: when the echo service fails or
            // answers with something else, no group without a rule is left behind. A dry run asks
            // for the address too.
            py::str address = public_address();
            id = create_group(logger, ec2_client, request, args);
            if (id.is_none()) return id;
            // A new group gets its SSH rule even after a signal: this run's
            // instances are reached through it.
            interrupt::Cleanup completing;
            ec2_client.attr("authorize_security_group_ingress")("GroupId"_a = id, "IpPermissions"_a = ssh_rule(address));
            return id;
        },
        [&](py::object exc) -> py::object {
            print_traceback(exc);
            // The group has to be deleted before the exit, since sys.exit works by raising
            // SystemExit and nothing after it would run. Should the exit call come back, the
            // caller gets None.
            if (!id.is_none()) delete_new_ssh_group(logger, ec2_client, id);
            exit_may_return(mod("sys"), py::int_(1));
            return py::none();
        });
}

// The private-interface group's id, existing or new; None in a dry run when
// it does not exist.
py::object create_private_inf_sg(py::object ec2_client, py::object vpc_id, py::object args) {
    py::object logger = package_logger();
    py::object found = mod("getSgId")(ec2_client, vpc_id, kPrivateSgName);
    if (!found.is_none()) {
        log_info(logger, {text("- Reuse existing SG "), text(kPrivateSgName), text(" "), found, text(" in "), vpc_id});
        return found;
    }
    py::dict request = sg_request(kPrivateSgName, vpc_id, args);
    log_info(logger, {text("- Create SG "), text(kPrivateSgName), text(" in "), vpc_id});
    // Unlike create_sg, this adds no ingress rule, so a new group has EC2's defaults: nothing
    // inbound, everything outbound. Creation is the single step, so a failure leaves nothing to
    // delete before the exit.
    return pyglue::try_except([&]() -> py::object { return create_group(logger, ec2_client, request, args); },
                              [&](py::object exc) -> py::object {
                                  print_traceback(exc);
                                  exit_may_return(mod("sys"), py::int_(1));
                                  return py::none();
                              });
}

// Deletes a group by its id. A failure is printed and not raised, so the caller carries on. EC2
// refuses to delete a group that a network interface still uses, so instances and interfaces have
// to go first.
void delete_sg(py::object ec2_client, py::object sg_id, py::object args) {
    if (dry_run_equals_true(args)) return;
    pyglue::try_except(
        [&]() {
            ec2_client.attr("delete_security_group")("GroupId"_a = sg_id);
        },
        [&](py::object exc) {
            print_traceback(exc);
        });
}

py::object get_vpc_id(py::object ec2_client, py::object subnet_id) {
    py::object logger = package_logger();
    return pyglue::try_except(
        [&]() -> py::object {
            py::list ids;
            ids.append(subnet_id);
            // One id is asked for, so the first subnet is the one wanted. An unknown id makes EC2
            // raise an error, and an empty list would raise an IndexError here; both end in the
            // handler below.
            return ec2_client.attr("describe_subnets")("SubnetIds"_a = ids)["Subnets"][py::int_(0)]["VpcId"];
        },
        [&](py::object exc) -> py::object {
            // The same line is logged whatever went wrong, missing permissions or a network
            // failure included; the traceback after it tells the real cause.
            log_info(logger, {text("  **Error** cannot find subnet "), subnet_id});
            print_traceback(exc);
            exit_may_return(mod("sys"), py::int_(1));
            return py::none();
        });
}

// ------------------------------------------------------------ second interface

// The VPC's unattached test interfaces; an empty list also when the listing
// fails.
py::list get_network_interfaces(py::object ec2_client, py::object vpc_id) {
    py::list filters;
    filters.append(filter("vpc-id", {vpc_id}));
    filters.append(filter("tag:Name", {text(kInterfaceName)}));
    // The status "available" is EC2's word for an interface attached to nothing, so one still in
    // use by an instance is not listed. The tag filter uses the name that
    // create_networkf_interface passes for its tags.
    filters.append(filter("status", {text("available")}));
    return pyglue::try_except(
        [&]() -> py::list {
            py::object found = ec2_client.attr("describe_network_interfaces")("Filters"_a = filters)["NetworkInterfaces"];
            if (py::len(found) > 0) return found;
            return py::list();
        },
        [&](py::object exc) -> py::list {
            print_traceback(exc);
            return py::list();
        });
}

// Works in two steps, creating the interface in the subnet with the one security group and then
// attaching it to the instance. A dry run logs the first step and stops before either request.
void create_networkf_interface(py::object ec2_client, py::object instance_id, py::object subnet_id, py::object sg_id,
                               py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create network interface in "), subnet_id, text(" with "), sg_id});
    if (dry_run_equals_true(args)) return;
    py::object rt_tags = args.attr("tag_resource");
    py::list groups;
    groups.append(sg_id);
    py::dict request;
    request["Description"] = "Ulvena test ec2";
    request["Groups"] = groups;
    request["SubnetId"] = subnet_id;
    request["TagSpecifications"] = tag_specifications("network-interface", kInterfaceName, !rt_tags.is_none(), rt_tags);
    py::object response = pyglue::try_except(
        [&]() -> py::object { return ec2_client.attr("create_network_interface")(**request); },
        [&](py::object exc) -> py::object {
            // At ERROR: the record is left without its second interface, so
            // the run has failed.
            log_error(logger, {text("  **Error** Failed to create natwork interface")});
            print_traceback(exc);
            exit_may_return(mod("sys"), py::int_(1));
            return py::none();
        });
    py::object inf = response["NetworkInterface"];
    if (!inf.contains("NetworkInterfaceId")) return;
    log_info(logger, {text("- Attach network interface to "), instance_id});
    // Index 0 is the instance's primary interface, so the second one takes 1. This call stands
    // outside the guarded block: an error goes to the caller, and the interface, already created,
    // stays in the status that get_network_interfaces lists.
    ec2_client.attr("attach_network_interface")("DeviceIndex"_a = 1, "InstanceId"_a = instance_id,
                                                "NetworkInterfaceId"_a = inf["NetworkInterfaceId"]);
}

// The attachment id of the interface that getEc2 reports outside the subnet.
py::object attachment_mark(py::object ec2_client, py::object subnet_id) {
    // Element 2 of getEc2's answer is the interface in question, or None when there is none.
    // delete_attachment polls through here, so each poll asks getEc2 anew.
    py::object other = mod("getEc2")(ec2_client, subnet_id)[py::int_(2)];
    if (other.is_none()) return py::none();
    return other["Attachment"]["AttachmentId"];
}

// Detaches the second interface and waits (a bounded number of 2-second
// pauses) until the instance no longer lists an interface outside the subnet.
void delete_attachment(py::object ec2_client, py::object attachment_id, py::object subnet_id, py::object args) {
    py::object logger = package_logger();
    if (attachment_id.is_none()) {
        log_info(logger, {text("- No attachment found")});
        return;
    }
    log_info(logger, {text("- Delete network interface attachment "), attachment_id, text(" in "), subnet_id});
    if (dry_run_equals_true(args)) return;
    // A refused detach does not end the function: the wait below still runs and shows whether the
    // interface has gone, for instance because it was detached already.
    pyglue::try_except(
        [&]() {
            ec2_client.attr("detach_network_interface")("AttachmentId"_a = attachment_id);
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** Failed to detach natwork interface")});
            print_traceback(exc);
        });
    // Looked up once before any pause, so an interface already gone costs no waiting. What counts
    // is whether there is a mark at all; its value is not compared with attachment_id.
    py::object mark = attachment_mark(ec2_client, subnet_id);
    py::object limit = mod("DETACH_WAIT_POLLS");
    for (long pauses = 0; !mark.is_none(); ++pauses) {
        // The limit counts pauses, not look-ups. With a limit of 3 the mark is read once, then
        // after each of three 2-second pauses; if it is still there, the fourth pass logs the
        // error, after about 6 seconds. A limit of 0 gives up after the first look-up.
        if (pyglue::compare(py::int_(pauses), limit, Py_GE)) {
            log_error(logger, {text("  **Error** Network interface attachment "), attachment_id, text(" in "),
                               subnet_id, text(" still listed after "), limit, text(" polls")});
            // Giving up is logged but not raised, so the caller goes on as it does after a
            // finished detach.
            return;
        }
        mod("sleep")(2);
        mark = attachment_mark(ec2_client, subnet_id);
    }
}

// Deletes an interface, which EC2 allows only once it is detached; that is why delete_attachment
// waits. None is accepted and does nothing, and a failure is logged without stopping the caller.
void delete_network_interface(py::object ec2_client, py::object network_interface_id, py::object args) {
    py::object logger = package_logger();
    if (network_interface_id.is_none()) return;
    pyglue::try_except(
        [&]() {
            log_info(logger, {text("- Delete natwork interface "), network_interface_id});
            // Leaves the lambda just after the log line, so a dry run still names the interface it
            // would delete.
            if (pyglue::truthy(args.attr("dry_run"))) return;
            ec2_client.attr("delete_network_interface")("NetworkInterfaceId"_a = network_interface_id);
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** Failed to delete natwork interface "), network_interface_id});
            print_traceback(exc);
        });
}

// One try: the instance's first interface whose primary private address lies
// in the record's private subnet goes into the record.
void lookup_inf2_private_ip_once(py::object ec2_client, py::object ins_id, py::object record) {
    py::object logger = package_logger();
    py::list ids;
    ids.append(ins_id);
    py::object response = ec2_client.attr("describe_instances")("InstanceIds"_a = ids);
    py::object ipaddress = mod("ipaddress");
    // IPv4Network is strict by default: a CIDR with host bits set raises a ValueError here, which
    // is a different error from the MissingEntryError raised at the end for an address not yet
    // listed.
    py::object network = ipaddress.attr("IPv4Network")(record["private_subnet_cidr"]);
    // One instance id was asked for, so the first instance of the first reservation is that
    // instance.
    py::object instance = response["Reservations"][py::int_(0)]["Instances"][py::int_(0)];
    for (py::handle inf : instance["NetworkInterfaces"]) {
        py::object address = ipaddress.attr("IPv4Address")(inf["PrivateIpAddress"]);
        if (network.contains(address)) {
            py::str private_ip = py::str(address);
            log_info(logger, {text("  private subnet IP: "), private_ip});
            // The record is changed in place and is the only way the result gets out, as the
            // function returns nothing. The address is stored as plain text, not as an IPv4Address
            // object.
            record["ec2_2nd_private_ip"] = private_ip;
            return;
        }
    }
    log_info(logger, {text("  waiting for secondary interface private IP after attaching ...")});
    // This is the error type that def_interfaces names to def_retrying, so the two must stay the
    // same. Until the new interface is listed with an address in the subnet, each try ends here.
    pyglue::raise(mod("MissingEntryError"), "secondary interface private IP not fonud");
}

}  // namespace

void def_sg_lookup(py::module_ &m) {
    // The docstring opens with the function's name and arguments, then a "--" line: the form from
    // which CPython takes a builtin's text signature. The name in it has to match the registered
    // one.
    m.def("getSgId", &get_sg_id, py::arg("ec2_client"), py::arg("vpc_id"), py::arg("sg_name"),
          "getSgId(ec2_client, vpc_id, sg_name)\n--\n\n");
}

void def_interface_lookup(py::module_ &m) {
    m.def("getNetworkInterfaces", &get_network_interfaces, py::arg("ec2_client"), py::arg("vpc_id"),
          "getNetworkInterfaces(ec2_client, vpc_id)\n--\n\n");
}

void def_security_groups(py::module_ &m) {
    m.def("createSG", &create_sg, py::arg("ec2_client"), py::arg("vpc_id"), py::arg("args"),
          "createSG(ec2_client, vpc_id, args)\n--\n\n");
    m.def("createPrivateInfSG", &create_private_inf_sg, py::arg("ec2_client"), py::arg("vpc_id"), py::arg("args"),
          "createPrivateInfSG(ec2_client, vpc_id, args)\n--\n\n");
    // The py::arg names are what Python callers may pass as keywords, so sgId is part of the
    // interface even though the C++ parameter is sg_id.
    m.def("deleteSG", &delete_sg, py::arg("ec2_client"), py::arg("sgId"), py::arg("args"),
          "deleteSG(ec2_client, sgId, args)\n--\n\n");
    m.def("getVpcId", &get_vpc_id, py::arg("ec2_client"), py::arg("subnet_id"), "getVpcId(ec2_client, subnet_id)\n--\n\n");
}

void def_interfaces(py::module_ &m) {
    m.def("createNetworkfInterface", &create_networkf_interface, py::arg("ec2_client"), py::arg("instance_id"),
          py::arg("subnet_id"), py::arg("sg_id"), py::arg("args"),
          "createNetworkfInterface(ec2_client, instance_id, subnet_id, sg_id, args)\n--\n\n");
    m.def("deleteAttachment", &delete_attachment, py::arg("ec2_client"), py::arg("attachment_id"), py::arg("subnet_id"),
          py::arg("args"), "deleteAttachment(ec2_client, attachment_id, subnet_id, args)\n--\n\n");
    m.def("deleteNetworkInterface", &delete_network_interface, py::arg("ec2_client"), py::arg("network_interface_id"),
          py::arg("args"), "deleteNetworkInterface(ec2_client, network_interface_id, args)\n--\n\n");
    // Python gets the retrying form under this name, while lookup_inf2_private_ip_once stays a
    // single try. The argument shown as test_config is the record that receives
    // ec2_2nd_private_ip.
    def_retrying(m,
                 {"lookupInf2PrivateIp", "ec2_client, insId, test_config", "MissingEntryError", 2, 6,
                  "\n    The private IP of an interface just attached to the EC2 takes some time to show up,\n"
                  "    thus the retry setup.\n    "},
                 py::cpp_function(&lookup_inf2_private_ip_once));
}

}  // namespace benchlaunch
