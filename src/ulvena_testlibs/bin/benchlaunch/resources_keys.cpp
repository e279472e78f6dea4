// The VPC's test key pair with its key file, and the Elastic IPs of test
// instances.
#include "resources.hpp"

namespace benchlaunch {

using namespace pybind11::literals;

namespace {

// The answer listing the tagged key pairs of the name (at most one).
py::object lookup_key_pairs(py::object ec2_client, py::object keyname) {
    py::list filters;
    filters.append(filter("tag:Name", {text(kKeyPairTag)}));
    filters.append(filter("key-name", {keyname}));
    return ec2_client.attr("describe_key_pairs")("Filters"_a = filters, "IncludePublicKey"_a = true);
}

// The answer of the look-up, or None after logging why it failed.
py::object guarded_lookup(py::handle logger, py::object ec2_client, py::object keyname) {
    return pyglue::try_except([&]() -> py::object { return lookup_key_pairs(ec2_client, keyname); },
                              [&](py::object exc) -> py::object {
                                  log_error(logger, {text("  **Error** "), exc});
                                  return py::none();
                              });
}

void delete_key_pair(py::object ec2_client, py::object keyname, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Delete key pair "), keyname});
    py::object pairs = lookup_key_pairs(ec2_client, keyname)["KeyPairs"];
    if (py::len(pairs) == 0) {
        log_info(logger, {text("  Key not found: "), keyname});
        return;
    }
    log_info(logger, {text("  "), pairs[py::int_(0)]["KeyPairId"]});
    if (dry_run_equals_true(args)) return;
    pyglue::try_except(
        [&]() {
            ec2_client.attr("delete_key_pair")("KeyName"_a = keyname);
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** "), exc});
        });
}

py::dict fingerprint(py::object value) {
    py::dict result;
    result["fingerprint"] = value;
    return result;
}

// {"fingerprint": EC2's fingerprint of the VPC's test key pair}, the empty
// text when there is none or the look-up fails.
py::dict get_aws_key(py::object ec2_client, py::object vpc_id) {
    py::object logger = package_logger();
    py::str name = key_pair_name(vpc_id);
    py::object answer = guarded_lookup(logger, ec2_client, name);
    if (answer.is_none()) return fingerprint(py::str(""));
    py::object pairs = answer["KeyPairs"];
    if (py::len(pairs) > 0) {
        log_info(logger, {text("  Found key "), name, text(" in AWS KMS")});
        return fingerprint(pairs[py::int_(0)]["KeyFingerprint"]);
    }
    log_info(logger, {text("  Key "), name, text(" not found in AWS KMS")});
    return fingerprint(py::str(""));
}

[[noreturn]] void stop_1() { pyglue::raise(pyglue::builtin("SystemExit"), 1); }

// <backup folder>/<key pair name>.pem
py::str key_file_path(py::object args, py::str name) {
    return concat({args.attr("backup_folder"), text("/"), name, text(".pem")});
}

// Writes the private key to `path`, readable by the owner only from its first
// byte, whole or not at all: a key file cut short is as lost as none.  A link
// at `path` is replaced, never followed; a device or FIFO there is refused
// (the caller's failure path deletes the pair again and stops the run).
void write_key_file(py::object path, py::object key_material) {
    mod("pathlib").attr("Path")(path).attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    pyglue::write_text_file(mod("os"), path, {key_material + py::str("\n")}, pyglue::AtName::private_file, 0600,
                            true);
}

// A key pair whose private key could not be kept is deleted again: left in
// EC2, every later deploy would find it and launch instances whose key nobody
// holds.  Runs also after a signal.  Whether the pair is gone.
bool delete_unkept_key_pair(py::handle logger, py::object ec2_client, py::str name) {
    interrupt::Cleanup cleanup;
    return pyglue::try_except(
        [&]() {
            ec2_client.attr("delete_key_pair")("KeyName"_a = name);
            return true;
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** cannot delete key pair "), name, text(" again: "), exc});
            return false;
        });
}

// The name of the VPC's test key pair, created (with its key file and S3
// copy) when it does not exist; stops the run with status 1 when it cannot.
py::object create_key_pair(py::object ec2_client, py::object s3_client, py::object vpc_id, py::object args) {
    py::object logger = package_logger();
    py::str name = key_pair_name(vpc_id);
    log_info(logger, {text("- Create key pair "), name});
    py::object answer = guarded_lookup(logger, ec2_client, name);
    if (answer.is_none()) stop_1();
    py::object pairs = answer["KeyPairs"];
    if (py::len(pairs) > 0) {
        log_info(logger, {text("  Key "), name, text(" already exist")});
        // The private key exists only in the file written when the pair was
        // made; without it the new instances cannot be reached.
        py::str path = key_file_path(args, name);
        if (!pyglue::truthy(mod("os").attr("path").attr("exists")(path)))
            log_error(logger, {text("  **Error** no key file "), path, text(" for key pair "), name,
                               text(" - benchlaunch --revert, then a new deploy, makes a fresh key pair")});
        return std::move(name);
    }
    if (dry_run_equals_true(args)) return std::move(name);

    py::object rt_tags = args.attr("tag_resource");
    py::dict request;
    request["KeyName"] = name;
    request["KeyType"] = "rsa";
    request["TagSpecifications"] = tag_specifications("key-pair", kKeyPairTag, !rt_tags.is_none(), rt_tags);
    request["KeyFormat"] = "pem";
    py::object response = pyglue::try_except(
        [&]() -> py::object { return ec2_client.attr("create_key_pair")(**request); },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "InvalidKeyPair.Duplicate"))
                log_info(logger, {text("  Key pair "), name, text(" already existed")});
            else if (!is_client_error(exc))
                log_error(logger, {text("  **Error** "), exc});
            return py::none();
        });
    if (response.is_none() || !response.contains("KeyMaterial")) {
        log_error(logger, {text("  Failed to create private key")});
        stop_1();
    }
    log_info(logger, {text("  done")});

    // The pair exists now, and a pair without its kept key is of no use: its
    // key file is written and stored even after a signal, and the run stops
    // only once the pair is whole.
    interrupt::Cleanup completing;
    py::str path = key_file_path(args, name);
    try {
        pyglue::try_except(
            [&]() -> py::object {
                write_key_file(path, response["KeyMaterial"]);
                return py::none();
            },
            [&](py::object exc) -> py::object {
                // The line says the pair is gone only when it is.
                py::str outcome = delete_unkept_key_pair(logger, ec2_client, name)
                                      ? concat({text(" - key pair "), name, text(" deleted again")})
                                      : py::str("");
                log_error(logger, {text("  **Error** cannot write key file "), path, text(": "), exc, outcome});
                stop_1();
            });
    } catch (py::error_already_set &e) {
        // Interrupted between the two steps (Python's own KeyboardInterrupt,
        // in a caller that defers no signal): the pair goes too, and the
        // interruption goes on.
        if (e.matches(PyExc_KeyboardInterrupt)) delete_unkept_key_pair(logger, ec2_client, name);
        throw;
    }
    py::object bucket = args.attr("s3_bucket");
    if (pyglue::truthy(bucket)) mod("S3BackupCmd")(s3_client, ".", bucket, path).attr("uploadAFile")();
    return std::move(name);
}

// Allocates an Elastic IP and associates it with the network interface.  The
// address names the interface's VPC in a tag of its own, so that a revert of
// that VPC finds it even when a stopped run left it associated with nothing.
// Where EC2 refuses to tell the interface's VPC (a principal that may not
// describe interfaces, throttling), the address goes without that tag: once
// associated it is found through its instance all the same, so an Alert says
// so and the run goes on.
void associate_eip(py::object ec2_client, py::object network_inf_id, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Allocate EIP")});
    py::object rt_tags = args.attr("tag_resource");
    py::dict request;
    request["Domain"] = "vpc";
    py::list tag_sets = tag_specifications("elastic-ip", kEipName, pyglue::truthy(rt_tags), rt_tags);
    py::list interface_ids;
    interface_ids.append(network_inf_id);
    py::object vpc_id = pyglue::try_except(
        [&]() -> py::object {
            py::object interfaces = ec2_client.attr("describe_network_interfaces")(
                "NetworkInterfaceIds"_a = interface_ids)["NetworkInterfaces"];
            return interfaces[py::int_(0)]["VpcId"];
        },
        [&](py::object exc) -> py::object {
            if (!is_client_error(exc)) reraise(exc);
            log_info(logger, {text("  **Alert** cannot read network interface "), network_inf_id,
                              text(" (DescribeNetworkInterfaces): "), exc, text(" - EIP allocated without tag "),
                              text(kEipVpcTag)});
            return py::none();
        });
    if (!vpc_id.is_none()) {
        py::dict vpc_tag;
        vpc_tag["Key"] = kEipVpcTag;
        vpc_tag["Value"] = vpc_id;
        tag_sets[0]["Tags"].attr("append")(vpc_tag);
    }
    request["TagSpecifications"] = tag_sets;
    py::object response = ec2_client.attr("allocate_address")(**request);
    if (!response.contains("AllocationId")) {
        log_info(logger, {text("  **Error** fail to allocate EIP")});
        return;
    }
    py::object allocation_id = response["AllocationId"];
    log_info(logger, {text("  allocated EIP "), response["PublicIp"], text(" "), allocation_id});
    // A revert finds an Elastic IP through the instance it is associated
    // with, and one associated with nothing only once no test instance is
    // left in the VPC: one allocated is associated even after a signal, and
    // one whose association fails is released again before the failure goes
    // on.
    interrupt::Cleanup completing;
    try {
        ec2_client.attr("associate_address")("AllocationId"_a = allocation_id,
                                             "NetworkInterfaceId"_a = network_inf_id);
    } catch (py::error_already_set &e) {
        py::object eip = concat({text("EIP "), response["PublicIp"], text(" "), allocation_id});
        undo_half_made(logger, e.value(), concat({text("associate "), eip, text(" with "), network_inf_id}),
                       concat({text("release "), eip}), text("EIP released again"),
                       [&]() { ec2_client.attr("release_address")("AllocationId"_a = allocation_id); });
        throw;
    }
}

// The allocation id of the Elastic IP `public_ip` of the instance, None when
// EC2 knows no such Elastic IP of the instance (an address assigned at launch
// is no Elastic IP at all).
py::object get_eip_allocation_id(py::object ec2_client, py::object ins_id, py::object public_ip) {
    py::list filters, ips;
    filters.append(filter("instance-id", {ins_id}));
    ips.append(public_ip);
    py::object addresses = pyglue::try_except(
        [&]() -> py::object {
            return ec2_client.attr("describe_addresses")("Filters"_a = filters, "PublicIps"_a = ips)["Addresses"];
        },
        [&](py::object exc) -> py::object {
            if (!has_error_code(exc, "InvalidAddress.NotFound")) reraise(exc);
            return py::list();
        });
    if (py::len(addresses) == 0) return py::none();
    return addresses[py::int_(0)]["AllocationId"];
}

void release_eip(py::object ec2_client, py::object eip, py::object eip_alloc_ip, py::object ins_id, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Delete EIP "), eip, text(" "), eip_alloc_ip, text(" for "), ins_id});
    if (pyglue::truthy(args.attr("dry_run"))) return;
    ec2_client.attr("release_address")("AllocationId"_a = eip_alloc_ip);
}

}  // namespace

void def_eip_lookup(py::module_ &m) {
    m.def("getEipAllocationId", &get_eip_allocation_id, py::arg("ec2_client"), py::arg("insId"), py::arg("public_ip"),
          "getEipAllocationId(ec2_client, insId, public_ip)\n--\n\n");
}

void def_key_pair_delete(py::module_ &m) {
    m.def("deleteKeyPair", &delete_key_pair, py::arg("ec2_client"), py::arg("keyname"), py::arg("args"),
          "deleteKeyPair(ec2_client, keyname, args)\n--\n\n");
}

void def_key_pairs(py::module_ &m) {
    m.def("getAwsKey", &get_aws_key, py::arg("ec2_client"), py::arg("vpcId"), "getAwsKey(ec2_client, vpcId)\n--\n\n");
    m.def("createKeyPair", &create_key_pair, py::arg("ec2_client"), py::arg("s3_client"), py::arg("vpcId"),
          py::arg("args"), "createKeyPair(ec2_client, s3_client, vpcId, args)\n--\n\n");
}

void def_eips(py::module_ &m) {
    m.def("associateEIP", &associate_eip, py::arg("ec2_client"), py::arg("networkInfId"), py::arg("args"),
          "associateEIP(ec2_client, networkInfId, args)\n--\n\n");
    m.def("releaseEIP", &release_eip, py::arg("ec2_client"), py::arg("eip"), py::arg("eipAllocIp"), py::arg("insId"),
          py::arg("args"), "releaseEIP(ec2_client, eip, eipAllocIp, insId, args)\n--\n\n");
}

}  // namespace benchlaunch
