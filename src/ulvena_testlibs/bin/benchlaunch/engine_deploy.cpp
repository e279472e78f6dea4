// The deploy: the resources the VPC's test instances share, then one thread
// per test-config record making sure its test instance runs.
#include "engine.hpp"

namespace benchlaunch {
namespace engine {

namespace {

// What a skipped record is called in its line: the NAT gateway it was found
// for, or the spoke gateway's name.
py::object record_name(py::handle record) {
    py::object name = record.attr("get")("nat_gw_id");
    return name.is_none() ? record.attr("get")("gw_name") : name;
}

// Whole or not at all: a test run must never read a truncated test config.
// The path means what it means to open(path, "w"): a link is followed to its
// target, and a device or FIFO (/dev/stdout) is written to, never replaced.
// The instances are up by now, so a path that cannot be written is an ERROR
// that says which and why (the missing folder, when that is it) before the
// error goes on.
void write_test_config(py::object logger, py::object path, py::object records) {
    py::object text = mod("json").attr("dumps")(records, "indent"_a = 2) + py::str("\n");
    try {
        pyglue::write_text_file(mod("os"), path, {text}, pyglue::AtName::open_for_writing);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object os_path = mod("os").attr("path");
        py::object folder = os_path.attr("dirname")(path);
        if (e.matches(PyExc_FileNotFoundError) && truthy(folder) && !truthy(os_path.attr("isdir")(folder)))
            logger.attr("error")(format("  **Error** cannot write test config {}: no folder {}", path, folder));
        else
            logger.attr("error")(format("  **Error** cannot write test config {}: {}", path, e.value()));
        throw;
    }
}

void deploy_ec2s(py::object ec2_client, py::object s3_client, py::object iam_client, py::object ami,
                 py::object args) {
    py::object logger = package_logger();
    py::object records = read_test_config(args.attr("test_config"));
    py::list threadPool;
    if (!has_first_record(records, args.attr("test_config"))) return;

    py::object vpc_id = mod("getVpcId")(ec2_client, records[py::int_(0)]["gw_subnet_id"]);
    py::object sg_id = mod("createSG")(ec2_client, vpc_id, args);
    py::object sg_id_private_inf = mod("createPrivateInfSG")(ec2_client, vpc_id, args);
    py::object key_name = args.attr("key_name");
    if (key_name.is_none()) key_name = mod("createKeyPair")(ec2_client, s3_client, vpc_id, args);

    py::object instance_profile = py::none();
    if (equals(args.attr("ec2_role"), "default")) {
        py::object policy_arn = mod("createS3Policy")(iam_client, args);
        if (policy_arn.is_none()) {
            // createS3Policy has logged why; a role without its policy would
            // give the test instances no access to their bucket.
            logger.attr("error")("  **Error** no policy for ulvena-test-ec2-role - no test ec2 deployed");
            return;
        }
        {
            // Once the policy step has run, the role and its attachment
            // follow even after a signal: this run's launches need both.
            interrupt::Cleanup completing;
            mod("createEc2Role")(iam_client, policy_arn);
        }
        mod("createInstanceProfile")(iam_client);
        instance_profile = py::str(kProfileName);
    }

    py::list dealt = dealt_instances(ec2_client, records);
    size_t index = 0;
    for (py::handle record : records) {
        py::object mine = dealt[index++];
        if (!names_private_subnet(record)) {
            logger.attr("error")(
                format("  **Error** Skip {} -- private_subnet_id not defined", record_name(record)));
            continue;
        }
        py::dict kwargs("ec2_client"_a = ec2_client, "iam_client"_a = iam_client, "ami"_a = ami,
                        "gw_subnet_id"_a = record["gw_subnet_id"], "private_subnet_id"_a = record["private_subnet_id"],
                        "spoke_gw_ip"_a = record.attr("get")("gw_private_ip"), "args"_a = args,
                        "test_config"_a = record, "sg_id"_a = sg_id, "sg_id_private_inf"_a = sg_id_private_inf,
                        "instance_profile"_a = instance_profile, "key_name"_a = key_name);
        if (!mine.is_none()) kwargs["dealt"] = mine;
        threadPool.append(record_thread("createEc2", kwargs));
    }
    interrupt::watch(ec2_client);
    interrupt::watch(iam_client);
    start_and_join(threadPool);

    py::object output = args.attr("output_test_config");
    if (!output.is_none()) write_test_config(logger, output, records);
}

// The description of the instance in a describe_instances answer.
py::object instance_of(py::object res) { return res["Reservations"][py::int_(0)]["Instances"][py::int_(0)]; }

py::object describe(py::object ec2_client, py::object insId) {
    return ec2_client.attr("describe_instances")("InstanceIds"_a = ids(insId));
}

// The role of a non-default --ec2_role must exist and have an instance
// profile; a record whose role does not qualify stops here.
void check_role(py::object logger, py::object iam_client, py::object role) {
    py::object response;
    try {
        response = iam_client.attr("list_instance_profiles_for_role")("RoleName"_a = role);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = py::reinterpret_borrow<py::object>(e.value());
        py::object client_error = mod("botocore").attr("exceptions").attr("ClientError");
        if (e.matches(client_error) && equals(exc.attr("response")["Error"]["Code"], "NoSuchEntity")) {
            logger.attr("error")(format("  **Error** role not found {}", role));
        } else {
            report_error(exc);
        }
        exit_always(1);
    }
    if (py::len(response["InstanceProfiles"]) == 0) {
        logger.attr("error")(format("  **Error** no instance profile found for role {}", role));
        exit_always(1);
    }
    logger.attr("info")(format("- Assign role {} to ulvena-test-ec2", role));
}

py::dict launch_request(py::object ami, py::object gw_subnet_id, py::object args, py::object sg_id,
                        py::object instance_profile, py::object key_name) {
    py::dict data;
    data["InstanceType"] = args.attr("instance_type");
    data["MinCount"] = 1;
    data["MaxCount"] = 1;
    data["ImageId"] = ami;
    py::object rt_tags = args.attr("tag_resource");
    data["TagSpecifications"] = tag_specifications("instance", kName, !rt_tags.is_none(), rt_tags);
    py::dict interface("DeviceIndex"_a = 0, "SubnetId"_a = gw_subnet_id);
    if (!truthy(args.attr("eip"))) interface["AssociatePublicIpAddress"] = true;
    if (!sg_id.is_none()) interface["Groups"] = ids(sg_id);
    py::list interfaces;
    interfaces.append(interface);
    data["NetworkInterfaces"] = interfaces;
    if (!instance_profile.is_none()) data["IamInstanceProfile"] = py::dict("Name"_a = instance_profile);
    data["KeyName"] = key_name;
    return data;
}

bool has_public_ip(py::object description) {
    return py::reinterpret_borrow<py::dict>(description).contains("PublicIpAddress");
}

// `record` (the keyword test_config): the thread's own record, filled in
// place with the instance's addresses.
void create_ec2(py::object ec2_client, py::object iam_client, py::object ami, py::object gw_subnet_id,
                py::object private_subnet_id, py::object /*spoke_gw_ip*/, py::object args, py::object record,
                py::object sg_id, py::object sg_id_private_inf, py::object instance_profile, py::object key_name,
                py::object dealt) {
    py::object logger = package_logger();
    py::object role = args.attr("ec2_role");
    if (!role.is_none() && !equals(role, "default")) {
        instance_profile = py::str(role);
        check_role(logger, iam_client, role);
    }
    logger.attr("info")(format("- Create ulvena-test-ec2 in private {}", private_subnet_id));

    py::tuple found;
    if (dealt.is_none()) {
        found = py::tuple(mod("getEc2")(ec2_client, gw_subnet_id));
    } else {
        // Another instance for a record that cannot tell its own among
        // several would only add to them.
        std::optional<py::tuple> mine = dealt_instance(dealt, gw_subnet_id, private_subnet_id);
        if (!mine) return;
        found = *mine;
    }
    py::object insId = found[0], privateIfc = found[2];
    bool first_launch = insId.is_none();
    if (first_launch) {
        py::dict data = launch_request(ami, gw_subnet_id, args, sg_id, instance_profile, key_name);
        if (pyglue::compare(args.attr("dry_run"), py::bool_(true), Py_EQ)) return;
        py::object waiter = ec2_client.attr("get_waiter")("instance_status_ok");
        insId = mod("createEc2WithRetry")(ec2_client, data);
        if (insId.is_none()) return;
        waiter.attr("wait")("InstanceIds"_a = ids(insId));
    }

    py::object status = ec2_client.attr("describe_instance_status")("InstanceIds"_a = ids(insId));
    if (py::len(status["InstanceStatuses"]) != 0) {
        py::object description = instance_of(describe(ec2_client, insId));
        py::list networkInfIds;
        for (py::handle ifc : description["NetworkInterfaces"])
            if (pyglue::compare(ifc["SubnetId"], gw_subnet_id, Py_EQ)) networkInfIds.append(ifc["NetworkInterfaceId"]);
        if (!truthy(description.attr("get")("PublicIpAddress"))) {
            if (truthy(args.attr("eip"))) mod("associateEIP")(ec2_client, networkInfIds[0], args);
            description = instance_of(describe(ec2_client, insId));
        }
        if (first_launch) {
            py::object rt_tags = args.attr("tag_resource");
            ec2_client.attr("create_tags")("Resources"_a = networkInfIds,
                                           "Tags"_a = name_tags(kInterfaceName, !rt_tags.is_none(), rt_tags));
        }
        logger.attr("info")(format("- Created ulvena-test-ec2 in {}", private_subnet_id));
        for (int i = 0; !has_public_ip(description) && i < 2; ++i) {
            mod("sleep")(5);
            description = instance_of(describe(ec2_client, insId));
        }
        if (!has_public_ip(description)) {
            const char *line = truthy(args.attr("eip")) ? "  Failed to allocate and associate EIP to {}"
                                                        : "  Failed to allocate public IP to {}";
            logger.attr("error")(format(line, insId));
            return;
        }
        py::object public_ip = description["PublicIpAddress"];
        logger.attr("info")(format("  public ip: {}", public_ip));
        record["ec2_ip"] = public_ip;
    }

    if (privateIfc.is_none() || privateIfc["NetworkInterfaceId"].is_none())
        mod("createNetworkfInterface")(ec2_client, insId, private_subnet_id, sg_id_private_inf, args);
    pyglue::try_except([&]() { return mod("lookupInf2PrivateIp")(ec2_client, insId, record); }, report_error);
}

}  // namespace

void bind_deploy(py::module_ &m) {
    m.def("deployEc2s", &deploy_ec2s, py::arg("ec2_client"), py::arg("s3_client"), py::arg("iam_client"),
          py::arg("ami"), py::arg("args"),
          "deployEc2s(ec2_client, s3_client, iam_client, ami, args)\n--\n\n"
          "Deploy one test EC2 per test-config record that names a private subnet, each in a thread.");
    m.def("createEc2", &create_ec2, py::arg("ec2_client"), py::arg("iam_client"), py::arg("ami"),
          py::arg("gw_subnet_id"), py::arg("private_subnet_id"), py::arg("spoke_gw_ip"), py::arg("args"),
          py::arg("test_config") = py::none(), py::arg("sg_id") = py::none(), py::arg("sg_id_private_inf") = py::none(),
          py::arg("instance_profile") = py::none(), py::arg("key_name") = py::none(), py::arg("dealt") = py::none(),
          "createEc2(ec2_client, iam_client, ami, gw_subnet_id, private_subnet_id, spoke_gw_ip, args, "
          "test_config=None, sg_id=None, sg_id_private_inf=None, instance_profile=None, key_name=None, "
          "dealt=None)\n--\n\n"
          "Make sure the record's test EC2 runs, with a public address and a second interface in its "
          "private subnet.  dealt: the instances getSharedSubnetEc2s dealt the record when other records "
          "share its gateway subnet; None: getEc2 finds the subnet's one instance.");
}

}  // namespace engine
}  // namespace benchlaunch
