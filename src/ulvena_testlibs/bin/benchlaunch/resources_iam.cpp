// The test instances' IAM policy, role and instance profile.  They are
// managed in a dry run as well: nothing here reads the dry-run switch.
#include "resources.hpp"

namespace benchlaunch {

using namespace pybind11::literals;

namespace {

py::dict statement(const char *action, py::object resource) {
    py::list actions, resources;
    actions.append(action);
    resources.append(resource);
    py::dict st;
    st["Effect"] = "Allow";
    st["Action"] = actions;
    st["Resource"] = resources;
    return st;
}

// The policy's document: listing, reading and writing the run's bucket only.
// A run that names no bucket stores nothing in S3, so its role may use none.
py::dict s3_policy_document(py::object bucket) {
    py::list statements;
    if (pyglue::truthy(bucket)) {
        py::str bucket_arn = concat({text("arn:aws:s3:::"), bucket});
        py::str objects_arn = concat({bucket_arn, text("/*")});
        statements.append(statement("s3:ListBucket", bucket_arn));
        statements.append(statement("s3:GetObject", objects_arn));
        statements.append(statement("s3:PutObject", objects_arn));
    } else {
        py::list actions, resources;
        actions.append("s3:*");
        resources.append("*");
        py::dict st;
        st["Effect"] = "Deny";
        st["Action"] = actions;
        st["Resource"] = resources;
        statements.append(st);
    }
    py::dict doc;
    doc["Version"] = "2012-10-17";
    doc["Statement"] = statements;
    return doc;
}

py::dict trust_document() {
    py::dict principal;
    principal["Service"] = "ec2.amazonaws.com";
    py::dict st;
    st["Effect"] = "Allow";
    st["Principal"] = principal;
    st["Action"] = "sts:AssumeRole";
    py::list statements;
    statements.append(st);
    py::dict doc;
    doc["Version"] = "2012-10-17";
    doc["Statement"] = statements;
    return doc;
}

py::object json_text(py::handle doc) { return mod("json").attr("dumps")(doc); }

// The policy's ARN: the new policy's, or, when it exists already, the one
// built from the account without asking IAM.
py::object create_s3_policy(py::object iam_client, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create policy ulvena-test-ec2-policy")});
    py::object document = s3_policy_document(args.attr("s3_bucket"));
    return pyglue::try_except(
        [&]() -> py::object {
            py::object answer = iam_client.attr("create_policy")(
                "PolicyName"_a = kPolicyName, "PolicyDocument"_a = json_text(document),
                "Description"_a = "ulvena test ec2 policy", "Tags"_a = name_tags(kName));
            return answer["Policy"]["Arn"];
        },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "EntityAlreadyExists"))
                return concat({text("arn:aws:iam::"), args.attr("account"), text(":policy/ulvena-test-ec2-policy")});
            // Without a policy there is nothing to attach to the role: the
            // failure goes on to the caller.
            if (!is_client_error(exc)) {
                log_error(logger, {text("  **Error** "), exc});
                print_traceback(exc);
            }
            reraise(exc);
        });
}

// Runs `create`; true when IAM refused it because the resource exists, which
// is worth an alert.  Another refusal is passed over: the next step shows
// whether the resource is there.
template <typename Create>
bool already_exists(py::handle logger, Create &&create) {
    return pyglue::try_except(
        [&]() {
            create();
            return false;
        },
        [&](py::object exc) {
            if (!is_client_error(exc)) reraise(exc);
            if (!has_error_code(exc, "EntityAlreadyExists")) return false;
            log_info(logger, {text("  **Alert** "), exc});
            return true;
        });
}

// The answer of attaching the policy to a new role; None when the role
// existed already (nothing is attached to it then).
py::object create_ec2_role(py::object iam_client, py::object policy_arn) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create role ulvena-test-ec2-role")});
    py::object document = trust_document();
    bool exists = already_exists(logger, [&]() {
        iam_client.attr("create_role")("RoleName"_a = kRoleName, "AssumeRolePolicyDocument"_a = json_text(document),
                                       "Description"_a = "ulvena test ec2 role");
    });
    if (exists) return py::none();
    log_info(logger, {text("- Attach policy to role")});
    return iam_client.attr("attach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = policy_arn);
}

void create_instance_profile(py::object iam_client) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create instance profile ulvena-test-ec2-instance-profile")});
    bool exists = already_exists(logger, [&]() {
        iam_client.attr("create_instance_profile")("InstanceProfileName"_a = kProfileName, "Tags"_a = name_tags(kName));
    });
    if (exists) return;
    log_info(logger, {text("- Add role to instance profile")});
    iam_client.attr("add_role_to_instance_profile")("InstanceProfileName"_a = kProfileName, "RoleName"_a = kRoleName);
}

// One teardown step whose failure is logged and passed over.
template <typename Step>
void guarded(py::handle logger, Step &&step) {
    pyglue::try_except(
        [&]() {
            step();
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** "), exc});
            print_traceback(exc);
        });
}

void delete_instance_profile(py::object iam_client) {
    py::object logger = package_logger();
    guarded(logger, [&]() {
        log_info(logger, {text("  Remove role from instance profile ulvena-test-ec2-instance-profile")});
        iam_client.attr("remove_role_from_instance_profile")("InstanceProfileName"_a = kProfileName,
                                                             "RoleName"_a = kRoleName);
    });
    guarded(logger, [&]() {
        log_info(logger, {text("  Delete instance profile ulvena-test-ec2-instance-profile")});
        iam_client.attr("delete_instance_profile")("InstanceProfileName"_a = kProfileName);
    });
    py::object policies = iam_client.attr("list_policies")("Scope"_a = "Local", "OnlyAttached"_a = true,
                                                           "PolicyUsageFilter"_a = "PermissionsPolicy")["Policies"];
    py::list arns;
    for (py::handle policy : policies)
        if (pyglue::compare(policy["PolicyName"], py::str(kPolicyName), Py_EQ)) arns.append(policy["Arn"]);
    if (py::len(arns) != 1 || arns[0].is_none()) return;
    py::object arn = arns[0];
    log_info(logger, {text("  Detach ulvena-test-ec2-role from ulvena-test-ec2-policy "), arn, text(" ")});
    iam_client.attr("detach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = arn);
    log_info(logger, {text("  Delete policy "), arn});
    iam_client.attr("delete_policy")("PolicyArn"_a = arn);
    log_info(logger, {text("  Delete ulvena-test-ec2-role")});
    iam_client.attr("delete_role")("RoleName"_a = kRoleName);
}

}  // namespace

void def_iam(py::module_ &m) {
    m.def("createS3Policy", &create_s3_policy, py::arg("iam_client"), py::arg("args"),
          "createS3Policy(iam_client, args)\n--\n\n");
    m.def("createEc2Role", &create_ec2_role, py::arg("iam_client"), py::arg("policy_arn"),
          "createEc2Role(iam_client, policy_arn)\n--\n\n");
    m.def("createInstanceProfile", &create_instance_profile, py::arg("iam_client"),
          "createInstanceProfile(iam_client)\n--\n\n");
    m.def("deleteInstanceProfile", &delete_instance_profile, py::arg("iam_client"),
          "deleteInstanceProfile(iam_client)\n--\n\n");
}

}  // namespace benchlaunch
