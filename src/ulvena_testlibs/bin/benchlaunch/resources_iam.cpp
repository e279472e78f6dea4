// The test instances' IAM policy, role and instance profile.  They are
// managed in a dry run as well: nothing here reads the dry-run switch.
#include "resources.hpp"

#include <optional>
#include <string>

namespace benchlaunch {

using namespace pybind11::literals;

namespace {

// IAM keeps at most five versions of a managed policy.
constexpr py::ssize_t kMaxPolicyVersions = 5;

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

// ---------------------------------------------------------------- an existing policy
//
// Found by its name, and widened to this run's bucket where its document
// does not grant it yet (the documents: policy_match.cpp).

// The entries of every page of the account's own policies that have the
// package's policy name.
py::list package_policies(py::object iam_client) {
    py::list found;
    py::object pages = iam_client.attr("get_paginator")("list_policies").attr("paginate")("Scope"_a = "Local");
    for (py::handle page : pages)
        for (py::handle policy : page["Policies"])
            if (pyglue::compare(policy["PolicyName"], py::str(kPolicyName), Py_EQ)) found.append(policy);
    return found;
}

// The ARN of the account's own policy of that name; None when there is none.
py::object find_policy_arn(py::object iam_client) {
    py::list found = package_policies(iam_client);
    return py::len(found) > 0 ? py::object(found[0]["Arn"]) : py::none();
}

// The ARN of the policy of the package's name among a role's attached
// policies (by name, so that one built from another account number counts
// too); None when there is none.
py::object package_policy_among(py::handle attached) {
    for (py::handle policy : attached)
        if (pyglue::compare(policy["PolicyName"], py::str(kPolicyName), Py_EQ)) return policy["PolicyArn"];
    return py::none();
}

// The ARN of the existing policy: the one built from the account when an
// account is given, else the one found among the account's own policies.
py::object existing_policy_arn(py::object iam_client, py::object args, py::object built_arn) {
    if (pyglue::truthy(args.attr("account"))) return built_arn;
    py::object found = find_policy_arn(iam_client);
    return found.is_none() ? built_arn : found;  // gone again: reading it says so
}

// An ERROR line for a failure; its traceback too, unless IAM refused (then
// the line says all there is).
void log_failure(py::handle logger, py::object failure) {
    log_error(logger, {text("  **Error** "), failure});
    if (!is_client_error(failure)) print_traceback(failure);
}

// The ARN of the policy if it exists, else None: the built one when an
// account is given (as the policy is named everywhere else), else the one
// found by its name.
py::object existing_policy(py::object iam_client, py::object args, py::object built_arn) {
    if (!pyglue::truthy(args.attr("account"))) return find_policy_arn(iam_client);
    return pyglue::try_except(
        [&]() -> py::object {
            iam_client.attr("get_policy")("PolicyArn"_a = built_arn);
            return built_arn;
        },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "NoSuchEntity")) return py::none();
            reraise(exc);
        });
}

// "v3" -> 3, for telling apart versions made within the same second.
long version_number(py::handle version_id) {
    py::str id(version_id);
    py::object digits = id[py::slice(1, std::nullopt, std::nullopt)];
    if (!pyglue::truthy(digits.attr("isdigit")())) return 0;
    return pyglue::builtin("int")(digits).cast<long>();
}

// The oldest version that is not the default one; None when there is none.
py::object oldest_non_default(py::handle versions) {
    py::object oldest = py::none();
    for (py::handle version : versions) {
        if (pyglue::truthy(version["IsDefaultVersion"])) continue;
        if (oldest.is_none() || pyglue::compare(version["CreateDate"], oldest["CreateDate"], Py_LT) ||
            (pyglue::compare(version["CreateDate"], oldest["CreateDate"], Py_EQ) &&
             version_number(version["VersionId"]) < version_number(oldest["VersionId"])))
            oldest = py::reinterpret_borrow<py::object>(version);
    }
    return oldest;
}

// Makes the existing policy grant `bucket` as well, through a new default
// version, when its default version does not grant it yet.  A bucket the
// policy denies, or a name IAM would read as a pattern, is refused with an
// ERROR and the policy stays as it is.
void grant_bucket(py::object iam_client, py::object arn, py::object bucket) {
    py::object logger = package_logger();
    if (has_wildcard(bucket)) {
        log_error(logger, {text("  **Error** bucket name "), bucket, text(" holds a wildcard (* or ?) - policy "),
                           text(kPolicyName), text(" not widened")});
        return;
    }
    py::object default_id = iam_client.attr("get_policy")("PolicyArn"_a = arn)["Policy"]["DefaultVersionId"];
    py::object version = iam_client.attr("get_policy_version")("PolicyArn"_a = arn, "VersionId"_a = default_id);
    py::object document = version["PolicyVersion"]["Document"];
    if (grants_bucket(document, bucket)) return;
    py::object widened = widened_document(document, bucket);
    if (denies_bucket(widened, bucket)) {
        log_error(logger, {text("  **Error** policy "), arn, text(" denies bucket "), bucket, text(" - not widened")});
        return;
    }

    log_info(logger, {text("  Add bucket "), bucket, text(" to policy "), arn});
    py::object versions = iam_client.attr("list_policy_versions")("PolicyArn"_a = arn)["Versions"];
    if (py::len(versions) >= kMaxPolicyVersions) {
        py::object oldest = oldest_non_default(versions);
        if (!oldest.is_none()) {
            log_info(logger, {text("  Delete version "), oldest["VersionId"], text(" of policy "), arn});
            iam_client.attr("delete_policy_version")("PolicyArn"_a = arn, "VersionId"_a = oldest["VersionId"]);
        }
    }
    iam_client.attr("create_policy_version")("PolicyArn"_a = arn, "PolicyDocument"_a = json_text(widened),
                                             "SetAsDefault"_a = true);
}

// The policy's ARN: the new policy's, or, when it exists already, the one
// built from the account (without one, the one found by the policy's name).
// An existing policy is widened to this run's
// bucket; a failure to do so is logged and the run goes on with the policy as
// it is.  A bucket name IAM would read as a pattern gets no new policy: None.
py::object create_s3_policy(py::object iam_client, py::object args) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create policy ulvena-test-ec2-policy")});
    py::object bucket = args.attr("s3_bucket");
    py::list buckets;
    if (pyglue::truthy(bucket)) buckets.append(bucket);
    py::object document = s3_policy_document(buckets);

    py::object built_arn = concat({text("arn:aws:iam::"), args.attr("account"), text(":policy/"), text(kPolicyName)});
    // The existing policy's ARN (`found` when it has been looked up already),
    // widened to this run's bucket.
    auto existing = [&](py::object found) -> py::object {
        py::object arn = found.is_none() ? built_arn : found;
        pyglue::try_except(
            [&]() {
                // Without an account the built ARN names no policy
                // (the role would be given nothing to attach): the
                // policy's own ARN is looked up instead.
                if (found.is_none()) arn = existing_policy_arn(iam_client, args, arn);
                if (pyglue::truthy(bucket)) grant_bucket(iam_client, arn, bucket);
                return 0;
            },
            [&](py::object failure) {
                log_failure(logger, failure);
                return 0;
            });
        return arn;
    };

    if (pyglue::truthy(bucket) && has_wildcard(bucket)) {
        // Its document would grant every bucket the name matches.  A policy
        // that exists already is kept as it is (the widening refuses the
        // name too).  Where it cannot be told whether one exists, none is
        // made either, and the reason is logged.
        py::object found = pyglue::try_except(
            [&]() { return existing_policy(iam_client, args, built_arn); },
            [&](py::object failure) -> py::object {
                log_failure(logger, failure);
                return py::none();
            });
        if (!found.is_none()) return existing(found);
        log_error(logger, {text("  **Error** bucket name "), bucket, text(" holds a wildcard (* or ?) - policy "),
                           text(kPolicyName), text(" not created")});
        return py::none();
    }

    return pyglue::try_except(
        [&]() -> py::object {
            py::object answer = iam_client.attr("create_policy")(
                "PolicyName"_a = kPolicyName, "PolicyDocument"_a = json_text(document),
                "Description"_a = "ulvena test ec2 policy", "Tags"_a = name_tags(kName));
            return answer["Policy"]["Arn"];
        },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "EntityAlreadyExists")) return existing(py::none());
            // Without a policy there is nothing to attach to the role: the
            // failure goes on to the caller.
            if (!is_client_error(exc)) log_failure(logger, exc);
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

// A run stopped between two requests (a kill, a second signal) or a revert
// whose last step was refused leaves a role without its policy, or a profile
// without its role.  Reused as it is, such a role would give the test
// instances nothing: a deploy that finds one completes it, and says so.

// What `read` answers, or nothing when IAM refused it (an AWS client error:
// a principal that may create or delete but not read, throttling), after
// `refused(error)` has said so.  Any other failure goes on to the caller.
template <typename Read, typename Refused>
std::optional<py::object> refusable_read(Read &&read, Refused &&refused) {
    return pyglue::try_except([&]() -> std::optional<py::object> { return read(); },
                              [&](py::object exc) -> std::optional<py::object> {
                                  if (!is_client_error(exc)) reraise(exc);
                                  refused(exc);
                                  return std::nullopt;
                              });
}

// What `read` answers about the existing resource `what`, or nothing when IAM
// refused the read (a principal that may create but not read, throttling).
// A resource that cannot be looked at is used as found, which serves the run
// as long as it is whole: an Alert says which read was refused, and the run
// goes on.
template <typename Read>
std::optional<py::object> completion_read(py::handle logger, const char *operation, py::str what, Read &&read) {
    return refusable_read(read, [&](py::object exc) {
        log_info(logger, {text("  **Alert** cannot read existing "), what, text(" ("), text(operation), text("): "), exc,
                          text(" - used as found")});
    });
}

void complete_role(py::handle logger, py::object iam_client, py::object policy_arn) {
    std::optional<py::object> attached = completion_read(
        logger, "ListAttachedRolePolicies", concat({text("role "), text(kRoleName)}), [&]() -> py::object {
            return iam_client.attr("list_attached_role_policies")("RoleName"_a = kRoleName)["AttachedPolicies"];
        });
    if (!attached || !package_policy_among(*attached).is_none()) return;
    iam_client.attr("attach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = policy_arn);
    log_info(logger, {text("  **Alert** policy "), policy_arn, text(" attached to existing role "), text(kRoleName)});
}

void complete_profile(py::handle logger, py::object iam_client) {
    std::optional<py::object> profile = completion_read(
        logger, "GetInstanceProfile", concat({text("instance profile "), text(kProfileName)}), [&]() -> py::object {
            return iam_client.attr("get_instance_profile")("InstanceProfileName"_a = kProfileName);
        });
    if (!profile) return;
    for (py::handle role : (*profile)["InstanceProfile"]["Roles"])
        if (pyglue::compare(role["RoleName"], py::str(kRoleName), Py_EQ)) return;
    iam_client.attr("add_role_to_instance_profile")("InstanceProfileName"_a = kProfileName, "RoleName"_a = kRoleName);
    log_info(logger, {text("  **Alert** "), text(kRoleName), text(" added to existing instance profile "),
                      text(kProfileName)});
}

// The answer of attaching the policy to a new role; None when the role
// existed already (nothing is attached to it then).
py::object create_ec2_role(py::object iam_client, py::object policy_arn) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create role ulvena-test-ec2-role")});
    py::object document = trust_document();
    bool created = false;
    bool exists = already_exists(logger, [&]() {
        iam_client.attr("create_role")("RoleName"_a = kRoleName, "AssumeRolePolicyDocument"_a = json_text(document),
                                       "Description"_a = "ulvena test ec2 role");
        created = true;
    });
    if (exists) {
        complete_role(logger, iam_client, policy_arn);
        return py::none();
    }
    // A new role gets its policy even after a signal, or goes again: this
    // run's launches would otherwise get a role that grants nothing.  A role
    // this run did not make (its creation refused otherwise) is left as it
    // is.
    interrupt::Cleanup completing;
    log_info(logger, {text("- Attach policy to role")});
    try {
        return iam_client.attr("attach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = policy_arn);
    } catch (py::error_already_set &e) {
        if (created)
            undo_half_made(logger, e.value(), concat({text("attach policy "), policy_arn, text(" to "), text(kRoleName)}),
                           concat({text("delete role "), text(kRoleName)}),
                           concat({text("role "), text(kRoleName), text(" deleted again")}),
                           [&]() { iam_client.attr("delete_role")("RoleName"_a = kRoleName); });
        throw;
    }
}

void create_instance_profile(py::object iam_client) {
    py::object logger = package_logger();
    log_info(logger, {text("- Create instance profile ulvena-test-ec2-instance-profile")});
    bool created = false;
    bool exists = already_exists(logger, [&]() {
        iam_client.attr("create_instance_profile")("InstanceProfileName"_a = kProfileName, "Tags"_a = name_tags(kName));
        created = true;
    });
    if (exists) {
        complete_profile(logger, iam_client);
        return;
    }
    // A new profile gets its role even after a signal, or goes again: an
    // empty one would serve this run's launches as it is.
    interrupt::Cleanup completing;
    log_info(logger, {text("- Add role to instance profile")});
    try {
        iam_client.attr("add_role_to_instance_profile")("InstanceProfileName"_a = kProfileName,
                                                        "RoleName"_a = kRoleName);
    } catch (py::error_already_set &e) {
        if (created)
            undo_half_made(logger, e.value(),
                           concat({text("add "), text(kRoleName), text(" to instance profile "), text(kProfileName)}),
                           concat({text("delete instance profile "), text(kProfileName)}),
                           concat({text("instance profile "), text(kProfileName), text(" deleted again")}),
                           [&]() { iam_client.attr("delete_instance_profile")("InstanceProfileName"_a = kProfileName); });
        throw;
    }
}

// One teardown step whose failure is logged and passed over; whether it
// went through.
template <typename Step>
bool guarded(py::handle logger, Step &&step) {
    return pyglue::try_except(
        [&]() {
            step();
            return true;
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** "), exc});
            print_traceback(exc);
            return false;
        });
}

// What `read` answers, for a revert that reads before it detaches or
// deletes; nothing when IAM refused the read (a principal that may delete but
// not read, throttling).  The ERROR line names the read and what it was
// about (`what`), and the revert detaches and deletes nothing more, so that
// the next revert finds everything as it is.
template <typename Read>
std::optional<py::object> removal_read(py::handle logger, const char *operation, py::object what, Read &&read) {
    return refusable_read(read, [&](py::object exc) {
        log_error(logger, {text("  **Error** cannot read "), what, text(" ("), text(operation), text("): "), exc,
                           text(" - nothing more detached or deleted")});
    });
}

py::str role_text() { return concat({text("role "), text(kRoleName)}); }

// Whether the listed policy (an entry of list_policies, attached to the role)
// is attached to anything else as well, or bounds the permissions of a user
// or role.
bool used_elsewhere(py::handle listed) {
    py::object count = listed.attr("get")("AttachmentCount");
    if (pyglue::truthy(count) && pyglue::compare(count, py::int_(1), Py_GT)) return true;
    return pyglue::truthy(listed.attr("get")("PermissionsBoundaryUsageCount"));
}

// The managed policies attached to the role; None when there is no role.
py::object attached_to_role(py::object iam_client) {
    return pyglue::try_except(
        [&]() -> py::object {
            return iam_client.attr("list_attached_role_policies")("RoleName"_a = kRoleName)["AttachedPolicies"];
        },
        [&](py::object exc) -> py::object {
            if (has_error_code(exc, "NoSuchEntity")) return py::none();
            reraise(exc);
        });
}

bool has_attached(py::handle attached, const char *key, py::handle value) {
    for (py::handle policy : attached)
        if (pyglue::compare(policy[key], value, Py_EQ)) return true;
    return false;
}

// What keeps IAM from deleting the role besides the package's policy: the
// instance profiles that hold it, the other policies attached to it
// (`attached`) and its inline policies, as "instance profile P", "policy
// ARN", "inline policy N".  The package's own profile is passed over once
// this run has taken the role out of it: IAM said so, and a listing may not
// show it yet.  Nothing when a read was refused (the ERROR line says which).
std::optional<py::list> role_holders(py::handle logger, py::object iam_client, py::handle attached,
                                     bool out_of_own_profile) {
    py::list holders;
    py::object role = py::str(kRoleName);
    std::optional<py::object> profiles =
        removal_read(logger, "ListInstanceProfilesForRole", role_text(), [&]() -> py::object {
            return iam_client.attr("list_instance_profiles_for_role")("RoleName"_a = role)["InstanceProfiles"];
        });
    if (!profiles) return std::nullopt;
    for (py::handle profile : *profiles)
        if (!out_of_own_profile || !pyglue::compare(profile["InstanceProfileName"], py::str(kProfileName), Py_EQ))
            holders.append(concat({text("instance profile "), profile["InstanceProfileName"]}));
    for (py::handle policy : attached)
        if (!pyglue::compare(policy["PolicyName"], py::str(kPolicyName), Py_EQ))
            holders.append(concat({text("policy "), policy["PolicyArn"]}));
    std::optional<py::object> inline_names =
        removal_read(logger, "ListRolePolicies", role_text(), [&]() -> py::object {
            return iam_client.attr("list_role_policies")("RoleName"_a = role)["PolicyNames"];
        });
    if (!inline_names) return std::nullopt;
    for (py::handle name : *inline_names)
        holders.append(concat({text("inline policy "), py::reinterpret_borrow<py::object>(name)}));
    return holders;
}

void log_held(py::handle logger, py::list holders, py::object kept) {
    log_error(logger, {text("  **Error** "), text(kRoleName), text(" is held by "), py::str(", ").attr("join")(holders),
                       text(" - "), kept, text(" kept")});
}

// Deletes the policy with every version but the default one first (IAM
// deletes a policy only together with its default version, and a widening
// leaves older ones behind).
void delete_policy_whole(py::handle logger, py::object iam_client, py::object arn) {
    py::object versions = iam_client.attr("list_policy_versions")("PolicyArn"_a = arn)["Versions"];
    for (py::handle v : versions) {
        if (pyglue::truthy(v["IsDefaultVersion"])) continue;
        log_info(logger, {text("  Delete version "), v["VersionId"], text(" of policy "), arn});
        iam_client.attr("delete_policy_version")("PolicyArn"_a = arn, "VersionId"_a = v["VersionId"]);
    }
    log_info(logger, {text("  Delete policy "), arn});
    iam_client.attr("delete_policy")("PolicyArn"_a = arn);
}

// What a run stopped between two requests (a kill, a second signal) or a
// revert whose step was refused leaves is no longer found through the policy
// attached to the role: a policy of the package's name that is attached to
// nothing and bounds nothing, and a role that holds nothing and is held by
// nothing.  Neither grants anything to anyone; both go, so that a revert
// removes whatever a run made.
// `attached`: the role's managed policies (the package's is not among
// them), None when there is no role.  Everything is read before anything
// goes: a refused read leaves both as they are.
void remove_leftovers(py::handle logger, py::object iam_client, py::object attached, bool out_of_own_profile) {
    std::optional<py::object> policies =
        removal_read(logger, "ListPolicies", concat({text("the policies named "), text(kPolicyName)}),
                     [&]() { return package_policies(iam_client); });
    if (!policies) return;
    py::list unused;
    for (py::handle policy : *policies)
        if (!pyglue::truthy(policy.attr("get")("AttachmentCount")) &&
            !pyglue::truthy(policy.attr("get")("PermissionsBoundaryUsageCount")))
            unused.append(policy["Arn"]);
    std::optional<py::list> holders;
    if (!attached.is_none()) {
        holders = role_holders(logger, iam_client, attached, out_of_own_profile);
        if (!holders) return;
    }
    if (py::len(unused) == 1) delete_policy_whole(logger, iam_client, unused[0]);

    if (!holders) return;  // no role
    if (py::len(*holders) > 0) {
        log_held(logger, *holders, concat({text("role "), text(kRoleName)}));
        return;
    }
    log_info(logger, {text("  Delete ulvena-test-ec2-role")});
    iam_client.attr("delete_role")("RoleName"_a = kRoleName);
}

// Whether the policy is gone; one that cannot be looked up counts as there.
bool policy_deleted(py::object iam_client, py::object arn) {
    return pyglue::try_except(
        [&]() {
            iam_client.attr("get_policy")("PolicyArn"_a = arn);
            return false;
        },
        [&](py::object exc) { return has_error_code(exc, "NoSuchEntity"); });
}

// Puts the policy back on the role after its deletion failed, and says so
// only when it is back.
void reattach_policy(py::handle logger, py::object iam_client, py::object arn) {
    pyglue::try_except(
        [&]() {
            iam_client.attr("attach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = arn);
            log_info(logger, {text("  **Alert** policy "), arn, text(" attached to ulvena-test-ec2-role again")});
        },
        [&](py::object exc) {
            log_error(logger, {text("  **Error** cannot attach policy "), arn, text(" to ulvena-test-ec2-role again: "),
                               exc});
            if (!is_client_error(exc)) print_traceback(exc);
        });
}

void delete_instance_profile(py::object iam_client) {
    py::object logger = package_logger();
    bool out_of_own_profile = guarded(logger, [&]() {
        log_info(logger, {text("  Remove role from instance profile ulvena-test-ec2-instance-profile")});
        iam_client.attr("remove_role_from_instance_profile")("InstanceProfileName"_a = kProfileName,
                                                             "RoleName"_a = kRoleName);
    });
    {
        // Once the role is out of it, the profile goes too, even after a
        // signal: an empty profile serves no instance, and left behind it
        // would wait for the next deploy to put the role back or the next
        // revert to delete it.
        interrupt::Cleanup completing;
        guarded(logger, [&]() {
            log_info(logger, {text("  Delete instance profile ulvena-test-ec2-instance-profile")});
            iam_client.attr("delete_instance_profile")("InstanceProfileName"_a = kProfileName);
        });
    }
    py::object policies = iam_client.attr("list_policies")("Scope"_a = "Local", "OnlyAttached"_a = true,
                                                           "PolicyUsageFilter"_a = "PermissionsPolicy")["Policies"];
    py::list arns, listed;
    for (py::handle policy : policies) {
        if (!pyglue::compare(policy["PolicyName"], py::str(kPolicyName), Py_EQ)) continue;
        arns.append(policy["Arn"]);
        listed.append(policy);
    }
    std::optional<py::object> read =
        removal_read(logger, "ListAttachedRolePolicies", role_text(), [&]() { return attached_to_role(iam_client); });
    if (!read) return;
    py::object attached = *read;
    py::object arn = py::none(), entry = py::none();
    if (!attached.is_none()) {
        if (py::len(arns) == 1 && has_attached(attached, "PolicyArn", arns[0])) {
            arn = arns[0];
            entry = listed[0];
        } else {
            // A policy listed but not on the role (one kept because
            // something else uses it) is not the way to the role; the
            // package's policy on the role is, also where the listing shows
            // several of its name or misses it (it is read one page only).
            arn = package_policy_among(attached);
            if (!arn.is_none()) {
                std::optional<py::object> policy =
                    removal_read(logger, "GetPolicy", concat({text("policy "), arn}), [&]() -> py::object {
                        return iam_client.attr("get_policy")("PolicyArn"_a = arn)["Policy"];
                    });
                if (!policy) return;
                entry = *policy;
            }
        }
    }
    if (arn.is_none()) {
        remove_leftovers(logger, iam_client, attached, out_of_own_profile);
        return;
    }
    // A role that cannot be deleted keeps its policy, so that the next
    // revert finds both as they were and the next deploy's role its access.
    std::optional<py::list> holders = role_holders(logger, iam_client, attached, out_of_own_profile);
    if (!holders) return;
    if (py::len(*holders) > 0) {
        log_held(logger, *holders, concat({text("role and policy "), arn}));
        return;
    }
    log_info(logger, {text("  Detach ulvena-test-ec2-role from ulvena-test-ec2-policy "), arn, text(" ")});
    iam_client.attr("detach_role_policy")("RoleName"_a = kRoleName, "PolicyArn"_a = arn);
    // Once detached, both go even after a signal.  Whatever a failure leaves
    // (a policy attached to nothing, a role without its policy), the next
    // revert finds by name.
    interrupt::Cleanup completing;
    // A policy that something besides the role uses is not ours to delete:
    // it stays, with all its versions, and the role goes without it.
    bool keep = used_elsewhere(entry);
    try {
        if (keep)
            log_info(logger, {text("  **Alert** policy "), arn, text(" is used elsewhere - kept")});
        else
            delete_policy_whole(logger, iam_client, arn);
        log_info(logger, {text("  Delete ulvena-test-ec2-role")});
        iam_client.attr("delete_role")("RoleName"_a = kRoleName);
    } catch (py::error_already_set &) {
        // While the policy stays, it goes back on the role, so that the next
        // deploy's role keeps its access.  The failure goes on.
        if (keep || !policy_deleted(iam_client, arn)) reattach_policy(logger, iam_client, arn);
        throw;
    }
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
