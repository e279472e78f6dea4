// Shared pieces of benchlaunch's AWS resource functions.
//
// Every module-level name a function uses (logging, sys, botocore, os, the
// other resource functions, ...) is read from the module when it is called, so
// a test that patches the module attribute is seen at once.
#pragma once

#include "benchlaunch.hpp"

#include <initializer_list>

namespace benchlaunch {

// ---------------------------------------------------------------- helpers

using pyglue::concat;
using pyglue::text;

inline void log_info(py::handle logger, std::initializer_list<py::object> pieces) {
    logger.attr("info")(concat(pieces));
}
inline void log_error(py::handle logger, std::initializer_list<py::object> pieces) {
    logger.attr("error")(concat(pieces));
}

// {"Name": name, "Values": [values...]}
inline py::dict filter(const char *name, std::initializer_list<py::object> values) {
    py::list list;
    for (const py::object &v : values) list.append(v);
    py::dict f;
    f["Name"] = name;
    f["Values"] = list;
    return f;
}

// The traceback of a caught exception, printed to the standard error stream.
inline void print_traceback(py::handle exc) { mod("traceback").attr("print_exception")(exc); }

// A resource this run has just made, whose completing step (`failed`) raised
// `exc`, is taken down again (`undo`) before the failure goes on: left half
// made, a later deploy would use it as it is (a role without its policy, a
// profile without its role) or no revert would find it (an Elastic IP that
// is associated with nothing).  The ERROR line says it is gone (`undone`)
// only when it is.  The undo runs also after a signal (the watched clients
// refuse no request of it), whatever scope the caller's completing step had:
// a signal noted before the failure is no reason to leave the resource.
template <typename Undo>
inline void undo_half_made(py::handle logger, py::object exc, py::str failed, py::str undo_what, py::str undone,
                           Undo &&undo) {
    interrupt::Cleanup cleanup;
    bool done = pyglue::try_except(
        [&]() {
            undo();
            return true;
        },
        [&](py::object undo_exc) {
            log_error(logger, {text("  **Error** cannot "), undo_what, text(" again: "), undo_exc});
            if (!is_client_error(undo_exc)) print_traceback(undo_exc);
            return false;
        });
    log_error(logger, {text("  **Error** cannot "), failed, text(": "), exc,
                       done ? concat({text(" - "), undone}) : py::str("")});
}

// `args.dry_run == True`
inline bool dry_run_equals_true(py::handle args) {
    return pyglue::compare(args.attr("dry_run"), py::bool_(true), Py_EQ);
}

// sys.exit through the module's sys: a replacement that returns lets the
// function go on, as in Python.
using pyglue::exit_may_return;

using pyglue::reraise;

// ---------------------------------------------------------------- S3 policy documents (policy_match.cpp)

// The policy's document: listing, reading and writing the named buckets
// only; with none, a refusal of all of S3.
py::dict s3_policy_document(py::list buckets);
// Whether the document lets the instances list `bucket` and read and write
// every object in it, and no statement of it denies them any of that.
bool grants_bucket(py::handle document, py::handle bucket);
// Whether a statement of the document denies them some of that.
bool denies_bucket(py::handle document, py::handle bucket);
// The document with a grant of `bucket` added and nothing else changed.
py::object widened_document(py::handle document, py::handle bucket);

// ---------------------------------------------------------------- groups

// Each binds its functions on the module; init_resources calls them so that
// the names are bound in the program's definition order.
void def_session(py::module_ &m);                 // start_aws_session
void def_instance_lookups(py::module_ &m);        // getAllEc2InVpc
void def_eip_lookup(py::module_ &m);              // getEipAllocationId
void def_instance_lookup(py::module_ &m);         // getEc2
void def_iam(py::module_ &m);                     // createS3Policy .. deleteInstanceProfile
void def_key_pair_delete(py::module_ &m);         // deleteKeyPair
void def_tags(py::module_ &m);                    // populateTags
void def_key_pairs(py::module_ &m);               // getAwsKey, createKeyPair
void def_launch(py::module_ &m);                  // createEc2WithRetry
void def_deduce_tag(py::module_ &m);              // deduceTag
void def_images(py::module_ &m);                  // getAMIByName, getAMI
void def_eips(py::module_ &m);                    // associateEIP, releaseEIP
void def_sg_lookup(py::module_ &m);               // getSgId
void def_interface_lookup(py::module_ &m);        // getNetworkInterfaces
void def_security_groups(py::module_ &m);         // createSG, createPrivateInfSG, deleteSG, getVpcId
void def_interfaces(py::module_ &m);              // createNetworkfInterface .. lookupInf2PrivateIp

}  // namespace benchlaunch
