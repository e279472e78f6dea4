// The teardown: one thread per test-config record removing its test instance,
// then, once no test instance is left in the VPC, what they shared.
#include "engine.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace benchlaunch {
namespace engine {

namespace {

// An EC2 client whose `operation` requests go through `through(request,
// kwargs)`, `request` being the client's own; everything else passes
// through untouched.
template <typename Through>
py::object client_with(py::object ec2_client, const char *cls_name, const char *operation, Through through) {
    py::object cls = pyglue::make_plain_class(kModule, cls_name);
    pyglue::def_method(cls, "__getattr__",
                       [ec2_client](py::object, py::str name) { return ec2_client.attr(name); });
    std::string name = operation;
    pyglue::def_method(cls, operation, [ec2_client, name, through](py::object, py::kwargs kwargs) -> py::object {
        return through(ec2_client.attr(name.c_str()), kwargs);
    });
    return cls();
}

// An EC2 client that keeps the error of a failed `operation` request in
// `failure` and passes everything through.  getAllEc2InVpc answers None both
// for a VPC without test instances and for a listing that failed (getSgId
// and getNetworkInterfaces likewise), and deleteSG logs nothing when EC2
// refuses: only the client tells them apart.
py::object failure_watch(py::object ec2_client, const char *operation, std::shared_ptr<py::object> failure) {
    return client_with(ec2_client, "_FailureWatch", operation, [failure](py::object request, py::kwargs kwargs) {
        try {
            return request(**kwargs);
        } catch (py::error_already_set &e) {
            *failure = py::reinterpret_borrow<py::object>(e.value());
            throw;
        }
    });
}

// An EC2 client that keeps the answer of an `operation` request in `answer`
// and passes everything through.  getAllEc2InVpc gives the ids of the
// instances left alone; where they are, the answer it got says.
py::object answer_watch(py::object ec2_client, const char *operation, std::shared_ptr<py::object> answer) {
    return client_with(ec2_client, "_AnswerWatch", operation, [answer](py::object request, py::kwargs kwargs) {
        *answer = request(**kwargs);
        return *answer;
    });
}

// An EC2 client whose instance listings show the instance `insId` alone (the
// other instances of its reservation and the other reservations left out);
// every other request passes through.
py::object instance_view(py::object ec2_client, py::object insId) {
    return client_with(ec2_client, "_InstanceView", "describe_instances",
                       [insId](py::object request, py::kwargs kwargs) -> py::object {
                           py::dict answer = request(**kwargs);
                           py::list reservations;
                           for (py::handle reservation : answer["Reservations"])
                               for (py::handle instance : reservation["Instances"])
                                   if (pyglue::compare(instance["InstanceId"], insId, Py_EQ)) {
                                       py::object only = reservation.attr("copy")();
                                       py::list one;
                                       one.append(instance);
                                       only["Instances"] = one;
                                       reservations.append(only);
                                   }
                           answer["Reservations"] = reservations;
                           return answer;
                       });
}

// EC2 holds a group "in use" (DependencyViolation) for a while after the
// instances that used it are terminated, until their interfaces are
// released: the deletion is tried again after pauses that start at 5 s and
// double up to 30 s, 5 minutes in all.  After a signal no new pause starts,
// and the next request is refused (interrupt.cpp), so a revert stops within
// one pause.
constexpr int kInUseFirstPause = 5;
constexpr int kInUseLongestPause = 30;
constexpr int kInUseWait = 300;

// `in_use_passes`: whether a group EC2 holds in use can be expected to be let
// go; not while interfaces the teardown could not list or delete still hold
// it.
void delete_shared_sg(py::object logger, py::object ec2_client, py::object vpc_id, const char *name,
                      py::object args, bool in_use_passes = true) {
    logger.attr("info")(format("- Delete SG {}", name));
    // getSgId answers None also when EC2 refused the search: a group that
    // could not be looked for may well be there, so the teardown has failed.
    auto unsearched = std::make_shared<py::object>();
    py::object sgId = mod("getSgId")(failure_watch(ec2_client, "describe_security_groups", unsearched), vpc_id, name);
    if (sgId.is_none()) {
        if (*unsearched && !has_error_code(*unsearched, "InvalidGroup.NotFound"))
            logger.attr("error")(format("  **Error** cannot look up SG {} in {} - not deleted: {}", name, vpc_id,
                                        *unsearched));
        else
            logger.attr("info")("  not found");
        return;
    }
    logger.attr("info")(format("  delete SG {}", sgId));
    // deleteSG shows a refusal only by its traceback: a group left in place
    // is a failed teardown, which the run's status must show.  One gone
    // already is not.
    auto failure = std::make_shared<py::object>();
    for (int waited = 0, pause = kInUseFirstPause;; pause = std::min(2 * pause, kInUseLongestPause)) {
        *failure = py::object();
        mod("deleteSG")(failure_watch(ec2_client, "delete_security_group", failure), sgId, args);
        if (!*failure || !has_error_code(*failure, "DependencyViolation") || !in_use_passes || waited >= kInUseWait)
            break;
        if (waited == 0)
            logger.attr("info")(format("  SG {} {} still in use - retry for up to {} sec", name, sgId, kInUseWait));
        interrupt::check();
        int seconds = std::min(pause, kInUseWait - waited);
        mod("sleep")(seconds);
        waited += seconds;
    }
    if (*failure && !has_error_code(*failure, "InvalidGroup.NotFound"))
        logger.attr("error")(format("  **Error** SG {} {} in {} not deleted: {}", name, sgId, vpc_id, *failure));
}

// The teardown finds an Elastic IP through the instance it is associated
// with.  A run killed (or stopped by a second signal) between allocating an
// address and associating it leaves one associated with nothing: with --eip,
// once no test instance is left in the VPC, the package's addresses of this
// VPC that are associated with nothing are released too.  Another VPC's
// stay, whatever its runs are doing with them.
void release_unassociated_eips(py::object logger, py::object ec2_client, py::object vpc_id) {
    py::list filters;
    filters.append(py::dict("Name"_a = "tag:Name", "Values"_a = ids(py::str(kEipName))));
    filters.append(py::dict("Name"_a = format("tag:{}", kEipVpcTag), "Values"_a = ids(vpc_id)));
    py::object addresses = pyglue::try_except(
        [&]() -> py::object { return ec2_client.attr("describe_addresses")("Filters"_a = filters)["Addresses"]; },
        [&](py::object exc) -> py::object {
            logger.attr("error")(format("  **Error** cannot list the unassociated EIPs of {}: {}", vpc_id, exc));
            return py::list();
        });
    for (py::handle address : addresses) {
        if (truthy(address.attr("get")("AssociationId"))) continue;
        py::object ip = address["PublicIp"], allocation = address["AllocationId"];
        logger.attr("info")(format("- Release unassociated EIP {} {}", ip, allocation));
        pyglue::try_except(
            [&]() { ec2_client.attr("release_address")("AllocationId"_a = allocation); },
            [&](py::object exc) {
                logger.attr("error")(format("  **Error** cannot release EIP {} {}: {}", ip, allocation, exc));
            });
    }
}

// Test instances are left in the VPC after the record threads.  Those that a
// record could have taken are this revert's failure, named in an ERROR line:
// any in the gateway subnet of a record that has the subnet to itself (getEc2
// takes whatever is there); where records share the subnet, one without a
// second interface or with it in one of their private subnets.  Another
// test's (elsewhere in the VPC, or with its second interface in a private
// subnet that no record names) keep the shared resources without a word.
void report_records_instances_left(py::object logger, py::handle records, py::handle insIds, py::object listing) {
    if (!listing) return;  // a listing that asked EC2 nothing says nowhere
    py::list left;
    for (py::handle reservation : listing["Reservations"]) {
        py::object instance = reservation["Instances"][py::int_(0)];
        if (!pyglue::contains_item(insIds, instance["InstanceId"])) continue;
        py::object subnet = instance.attr("get")("SubnetId");
        py::list privates;
        for (py::handle record : records)
            if (names_private_subnet(record) && pyglue::compare(record.attr("get")("gw_subnet_id"), subnet, Py_EQ))
                privates.append(record["private_subnet_id"]);
        if (py::len(privates) == 0) continue;
        if (py::len(privates) > 1) {
            py::object second = second_interface(instance, subnet);
            if (!second.is_none() && !pyglue::contains_item(privates, second["SubnetId"])) continue;
        }
        left.append(format("{} in {}", instance["InstanceId"], subnet));
    }
    if (py::len(left) != 0)
        logger.attr("error")(format("  **Error** test ec2 left: {} - SGs, network interfaces and key pair kept",
                                    py::str(", ").attr("join")(left)));
}

void terminate_ec2s(py::object ec2_client, py::object iam_client, py::object args) {
    py::object logger = package_logger();
    py::object records = read_test_config(args.attr("test_config"));
    if (!has_first_record(records, args.attr("test_config"))) return;

    py::list threadPool;
    py::list dealt = dealt_instances(ec2_client, records);
    size_t index = 0;
    for (py::handle record : records) {
        py::object mine = dealt[index++];
        if (!names_private_subnet(record)) continue;
        py::dict kwargs("ec2_client"_a = ec2_client, "iam_client"_a = iam_client, "subnet_id"_a = record["gw_subnet_id"],
                        "args"_a = args);
        if (!mine.is_none()) {
            kwargs["private_subnet_id"] = record["private_subnet_id"];
            kwargs["dealt"] = mine;
        }
        threadPool.append(record_thread("deleteEc2", kwargs));
    }
    interrupt::watch(ec2_client);
    interrupt::watch(iam_client);
    start_and_join(threadPool);

    py::object vpc_id = mod("getVpcId")(ec2_client, records[py::int_(0)]["gw_subnet_id"]);
    auto failed = std::make_shared<py::object>();
    auto listing = std::make_shared<py::object>();
    py::object insIds = mod("getAllEc2InVpc")(
        failure_watch(answer_watch(ec2_client, "describe_instances", listing), "describe_instances", failed), vpc_id);
    if (*failed) {
        logger.attr("error")(
            format("  **Error** cannot list the test ec2s in {} - SGs, network interfaces and key pair kept", vpc_id));
        return;
    }
    if (!insIds.is_none() && py::len(insIds) != 0 && !truthy(args.attr("dry_run"))) {
        report_records_instances_left(logger, records, insIds, *listing);
        return;
    }

    delete_shared_sg(logger, ec2_client, vpc_id, kSgName, args);
    // getNetworkInterfaces answers an empty list also when EC2 refused the
    // listing: the interfaces it could not see are left in place.
    auto unlisted = std::make_shared<py::object>(), undeleted = std::make_shared<py::object>();
    for (py::handle ifc :
         mod("getNetworkInterfaces")(failure_watch(ec2_client, "describe_network_interfaces", unlisted), vpc_id))
        mod("deleteNetworkInterface")(failure_watch(ec2_client, "delete_network_interface", undeleted),
                                      ifc["NetworkInterfaceId"], args);
    if (*unlisted)
        logger.attr("error")(format("  **Error** cannot list the {} interfaces of {} - not deleted: {}", kInterfaceName,
                                    vpc_id, *unlisted));
    delete_shared_sg(logger, ec2_client, vpc_id, kPrivateSgName, args, !*unlisted && !*undeleted);
    mod("deleteKeyPair")(ec2_client, key_pair_name(vpc_id), args);
    if (truthy(args.attr("eip")) && !pyglue::compare(args.attr("dry_run"), py::bool_(true), Py_EQ))
        release_unassociated_eips(logger, ec2_client, vpc_id);
}

void delete_ec2(py::object ec2_client, py::object /*iam_client*/, py::object subnet_id, py::object args,
                py::object private_subnet_id, py::object dealt) {
    py::object logger = package_logger();
    py::tuple found = dealt.is_none()
                          ? py::tuple(mod("getEc2")(ec2_client, subnet_id))
                          : dealt_instance(dealt, subnet_id, private_subnet_id)
                                .value_or(py::make_tuple(py::none(), py::none(), py::none()));
    py::object insId = found[0], publicIp = found[1], privateIfc = found[2];
    py::object private_ifc_id = py::none(), attachment_id = py::none();
    if (!privateIfc.is_none()) {
        private_ifc_id = privateIfc["NetworkInterfaceId"];
        attachment_id = privateIfc["Attachment"]["AttachmentId"];
    }
    // deleteAttachment waits until getEc2 shows the instance without its
    // second interface.  In a subnet that other records' instances share,
    // getEc2 finds several and would end the wait at once, before EC2 lets
    // the interface go: it is shown this record's instance alone.
    py::object detach_client = dealt.is_none() || insId.is_none() ? ec2_client : instance_view(ec2_client, insId);
    mod("deleteAttachment")(detach_client, attachment_id, subnet_id, args);
    mod("deleteNetworkInterface")(ec2_client, private_ifc_id, args);

    py::object eipAllocId = py::none();
    if (!insId.is_none() && !publicIp.is_none() && truthy(args.attr("eip")))
        eipAllocId = mod("getEipAllocationId")(ec2_client, insId, publicIp);
    if (insId.is_none()) return;

    logger.attr("info")(format("- Delete ulvena-test-ec2 in {}", subnet_id));
    logger.attr("info")(format("  terminate {} in {}", insId, subnet_id));
    // Once the instance is on its way out, its Elastic IP can be found no
    // more (teardown finds it through the instance): the wait for the
    // termination and the release run even after a signal.
    std::optional<interrupt::Cleanup> completing;
    if (pyglue::compare(args.attr("dry_run"), py::bool_(false), Py_EQ)) {
        py::object waiter = ec2_client.attr("get_waiter")("instance_terminated");
        ec2_client.attr("terminate_instances")("InstanceIds"_a = ids(insId));
        if (!eipAllocId.is_none()) completing.emplace();
        waiter.attr("wait")("InstanceIds"_a = ids(insId));
    }
    if (!eipAllocId.is_none()) mod("releaseEIP")(ec2_client, publicIp, eipAllocId, insId, args);
}

}  // namespace

void bind_teardown(py::module_ &m) {
    m.def("terminateEc2s", &terminate_ec2s, py::arg("ec2_client"), py::arg("iam_client"), py::arg("args"),
          "terminateEc2s(ec2_client, iam_client, args)\n--\n\n"
          "Remove the test EC2 of every test-config record, each in a thread, then what they shared.");
    m.def("deleteEc2", &delete_ec2, py::arg("ec2_client"), py::arg("iam_client"), py::arg("subnet_id"),
          py::arg("args"), py::arg("private_subnet_id") = py::none(), py::arg("dealt") = py::none(),
          "deleteEc2(ec2_client, iam_client, subnet_id, args, private_subnet_id=None, dealt=None)\n--\n\n"
          "Remove the test EC2 of one gateway subnet, its second interface and its EIP.  dealt: the "
          "instances getSharedSubnetEc2s dealt the record of private_subnet_id when other records share "
          "its gateway subnet; None: getEc2 finds the subnet's one instance.");
}

}  // namespace engine
}  // namespace benchlaunch
