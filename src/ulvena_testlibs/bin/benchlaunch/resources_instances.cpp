// The AWS session under an assumed role, the test instances and the image
// look-ups by name.
#include "resources.hpp"

namespace benchlaunch {

using namespace pybind11::literals;

py::object second_interface(py::handle instance, py::handle subnet_id) {
    for (py::handle inf : instance["NetworkInterfaces"])
        if (inf.contains("SubnetId") && !pyglue::compare(inf["SubnetId"], subnet_id, Py_EQ))
            return py::reinterpret_borrow<py::object>(inf);
    return py::none();
}

namespace {

const char *kSessionFailed = "The AWS new session attempt has failed";

// A session holding only the temporary credentials of `assume_role`, assumed
// with the profile's (or the default chain's) credentials.
py::object start_aws_session(py::object assume_role, py::object profile) {
    py::object logger = package_logger();
    py::object boto3 = mod("boto3");
    py::object session = profile.is_none() ? boto3.attr("Session")() : boto3.attr("Session")("profile_name"_a = profile);
    py::object sts = session.attr("client")("sts");
    py::object answer = sts.attr("assume_role")("RoleArn"_a = assume_role, "RoleSessionName"_a = "Ulvena_Workflow");
    py::object credentials = answer["Credentials"];
    return pyglue::try_except(
        [&]() -> py::object {
            return mod("boto3").attr("Session")("aws_access_key_id"_a = credentials["AccessKeyId"],
                                                "aws_secret_access_key"_a = credentials["SecretAccessKey"],
                                                "aws_session_token"_a = credentials["SessionToken"]);
        },
        [&](py::object) -> py::object {
            // The credentials never go into the line, only the failure text.
            log_error(logger, {text("  **Error** "), text(kSessionFailed)});
            return py::str(kSessionFailed);
        });
}

// The filters of a search for test instances in the VPC or subnet `where`
// (the filter name) in the given states.
py::list test_instance_filters(const char *where, py::object value, std::initializer_list<py::object> states) {
    py::list filters;
    filters.append(filter("tag:Name", {text(kName)}));
    filters.append(filter(where, {value}));
    filters.append(filter("instance-state-name", states));
    return filters;
}

// Ids of the VPC's test instances that are running or stopped, one per
// reservation; None when there is none or the request fails.
py::object get_all_ec2_in_vpc(py::object ec2_client, py::object vpc_id) {
    py::object logger = package_logger();
    py::list filters = test_instance_filters("vpc-id", vpc_id, {text("running"), text("stopped"), text("stopping")});
    py::object response = pyglue::try_except(
        [&]() -> py::object { return ec2_client.attr("describe_instances")("Filters"_a = filters); },
        [&](py::object exc) -> py::object {
            print_traceback(exc);
            return py::none();
        });
    if (response.is_none()) return py::none();
    py::object reservations = response["Reservations"];
    Py_ssize_t n = py::len(reservations);
    if (n == 0) return py::none();
    if (n > 1)
        log_info(logger, {text("  **Alert** More than one ec2 with tag Name:ulvena-test-ec2 found in "), vpc_id});
    py::list ids;
    for (py::handle reservation : reservations) ids.append(reservation["Instances"][py::int_(0)]["InstanceId"]);
    return std::move(ids);
}

// The filters of a search for the test instances of a gateway subnet.
py::list subnet_filters(py::object subnet_id) {
    // EC2 goes on listing terminated instances for about an hour; one of
    // them must not pass for the subnet's test instance.
    return test_instance_filters("subnet-id", subnet_id,
                                 {text("pending"), text("running"), text("stopping"), text("stopped")});
}

// (instance id, public address in the subnet, interface in another subnet) of
// an instance of the subnet, as getEc2 answers for it.
py::tuple instance_triple(py::handle instance, py::handle subnet_id) {
    py::list public_ips;
    for (py::handle inf : instance["NetworkInterfaces"])
        if (inf.contains("SubnetId") && pyglue::compare(inf["SubnetId"], subnet_id, Py_EQ) &&
            inf.contains("Association") && inf["Association"].contains("PublicIp"))
            public_ips.append(inf["Association"]["PublicIp"]);
    py::object address = py::len(public_ips) == 1 ? py::object(public_ips[0]) : py::object(py::none());
    return py::make_tuple(instance["InstanceId"], address, second_interface(instance, subnet_id));
}

// (instance id, public address in the subnet, interface in another subnet) of
// the subnet's one live test instance; (None, None, None) without exactly one.
py::tuple get_ec2(py::object ec2_client, py::object subnet_id) {
    py::object logger = package_logger();
    py::object response = ec2_client.attr("describe_instances")("Filters"_a = subnet_filters(subnet_id));
    py::object reservations = response["Reservations"];
    Py_ssize_t n = py::len(reservations);
    if (n >= 2) {
        log_info(logger, {text("  **Alert** More than one ec2 with tag Name:ulvena-test-ec2 found in "), subnet_id});
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    if (n == 0) {
        log_info(logger, {text("  No ec2 with tag Name:ulvena-test-ec2 found in "), subnet_id});
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    return instance_triple(reservations[py::int_(0)]["Instances"][py::int_(0)], subnet_id);
}

// The test instances of a gateway subnet that several records share, dealt
// out to those records; `private_subnet_ids` holds each record's private
// subnet, in file order.  A record's instance is the one whose second
// interface (its first outside the gateway subnet, as getEc2 takes it) lies
// in the record's private subnet; records that name the same private subnet
// take such instances in turn.  An instance without a second interface (a
// launch stopped before the interface was added) goes to the next record, in
// file order, that has none of its own, so that one record only completes
// it.  One list per record, of getEc2's triples: empty, its one instance, or,
// when more instances have their second interface in the record's private
// subnet than records name that subnet, all of those (which record each is
// for cannot be told).  One look-up for all the records: their threads,
// started after it, deal from the subnet as it was before any of them
// changed it, so they all agree without a lock.  Logs nothing.
py::list get_shared_subnet_ec2s(py::object ec2_client, py::object subnet_id, py::object private_subnet_ids) {
    py::object response = ec2_client.attr("describe_instances")("Filters"_a = subnet_filters(subnet_id));
    py::list with_second, bare;
    for (py::handle reservation : response["Reservations"])
        for (py::handle instance : reservation["Instances"]) {
            py::tuple triple = instance_triple(instance, subnet_id);
            (triple[2].is_none() ? bare : with_second).append(triple);
        }
    py::list privates(private_subnet_ids), dealt;
    Py_ssize_t records = static_cast<Py_ssize_t>(py::len(privates));
    for (Py_ssize_t r = 0; r < records; ++r) {
        py::object private_subnet = privates[r];
        py::list own;
        for (py::handle triple : with_second)
            if (pyglue::compare(triple[py::int_(2)]["SubnetId"], private_subnet, Py_EQ)) own.append(triple);
        // this record's turn among the records that name its private subnet
        Py_ssize_t turn = 0, naming = 0;
        for (Py_ssize_t o = 0; o < records; ++o) {
            if (!pyglue::compare(privates[o], private_subnet, Py_EQ)) continue;
            ++naming;
            if (o < r) ++turn;
        }
        Py_ssize_t owned = static_cast<Py_ssize_t>(py::len(own));
        py::list mine;
        if (owned > naming)
            mine = own;
        else if (turn < owned)
            mine.append(own[turn]);
        dealt.append(mine);
    }
    Py_ssize_t next_bare = 0;
    for (py::handle mine : dealt)
        if (py::len(mine) == 0 && next_bare < static_cast<Py_ssize_t>(py::len(bare)))
            mine.attr("append")(bare[next_bare++]);
    return dealt;
}

// One launch; a refusal with "InvalidParameterValue" (an instance profile
// that is not usable yet) raises InvalidParameterValueException for the
// retry policy.
py::object create_ec2_once(py::object ec2_client, py::object data) {
    py::object logger = package_logger();
    bool not_ready = false;
    py::object id = pyglue::try_except(
        [&]() -> py::object {
            // `**data` as Python spells it: pybind11's unpacking reads only a
            // real dict and would drop the members of any other mapping.
            py::dict kwargs;
            if (PyDict_Update(kwargs.ptr(), data.ptr()) < 0) throw py::error_already_set();
            py::object response = ec2_client.attr("run_instances")(**kwargs);
            py::object new_id = response["Instances"][py::int_(0)]["InstanceId"];
            log_info(logger, {text("  Instance ulvena-test-ec2 "), new_id, text(" created in "),
                              data["NetworkInterfaces"][py::int_(0)]["SubnetId"]});
            return new_id;
        },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "InvalidParameterValue")) {
                not_ready = true;
                return py::none();
            }
            log_error(logger, {text("  **Error** "), exc});
            if (!is_client_error(exc)) print_traceback(exc);
            return py::none();
        });
    if (not_ready) {
        log_info(logger, {text("  Instance profile ulvena-test-ec2-instance-profile is not ready, retry in 10 sec")});
        pyglue::raise(mod("InvalidParameterValueException"));
    }
    return id;
}

// The image id of the first public Amazon image of the name; exit 1 without.
py::object get_ami_by_name(py::object ec2_client, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Lookup AMI for "), args.attr("image")});
    py::list users, owners, filters;
    users.append("all");
    owners.append("amazon");
    filters.append(filter("name", {args.attr("image")}));
    py::object images = ec2_client.attr("describe_images")("ExecutableUsers"_a = users, "Filters"_a = filters,
                                                           "Owners"_a = owners, "IncludeDeprecated"_a = false)["Images"];
    if (py::len(images) > 0) {
        py::object image_id = images[py::int_(0)]["ImageId"];
        log_info(logger, {text("  "), image_id});
        return image_id;
    }
    log_error(logger, {text("  **Error** Failed to find image "), args.attr("image")});
    exit_may_return(mod("sys"), py::int_(1));
    return py::none();
}

// The image id of the first latest-Amazon-Linux parameter whose name ends
// with the image text; exit 1 without.
py::object get_ami(py::object ssm_client, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Lookup AMI for "), args.attr("image")});
    py::object response = ssm_client.attr("get_parameters_by_path")("Path"_a = "/aws/service/ami-amazon-linux-latest");
    for (py::handle parameter : response["Parameters"]) {
        if (pyglue::truthy(parameter["Name"].attr("endswith")(args.attr("image")))) {
            py::object value = parameter["Value"];
            log_info(logger, {text("  "), value});
            return value;
        }
    }
    log_error(logger, {text("  **Error** Failed to find image "), args.attr("image")});
    exit_may_return(mod("sys"), py::int_(1));
    return py::none();
}

}  // namespace

void def_session(py::module_ &m) {
    m.def("start_aws_session", &start_aws_session, py::arg("assume_role"), py::arg("profile") = py::none(),
          "start_aws_session(assume_role, profile=None)\n--\n\n");
}

void def_instance_lookups(py::module_ &m) {
    m.def("getAllEc2InVpc", &get_all_ec2_in_vpc, py::arg("ec2_client"), py::arg("vpc_id"),
          "getAllEc2InVpc(ec2_client, vpc_id)\n--\n\n");
}

void def_instance_lookup(py::module_ &m) {
    m.def("getEc2", &get_ec2, py::arg("ec2_client"), py::arg("subnet_id"), "getEc2(ec2_client, subnet_id)\n--\n\n");
    m.def("getSharedSubnetEc2s", &get_shared_subnet_ec2s, py::arg("ec2_client"), py::arg("subnet_id"),
          py::arg("private_subnet_ids"), "getSharedSubnetEc2s(ec2_client, subnet_id, private_subnet_ids)\n--\n\n");
}

void def_launch(py::module_ &m) {
    def_retrying(m, {"createEc2WithRetry", "ec2_client, data", "InvalidParameterValueException", 10, 6, nullptr},
                 py::cpp_function(&create_ec2_once));
}

void def_images(py::module_ &m) {
    m.def("getAMIByName", &get_ami_by_name, py::arg("ec2_client"), py::arg("args"),
          "getAMIByName(ec2_client, args)\n--\n\n");
    m.def("getAMI", &get_ami, py::arg("ssm_client"), py::arg("args"), "getAMI(ssm_client, args)\n--\n\n");
}

}  // namespace benchlaunch
