// EC2: stop, start and wait for one EC2 instance named by its id.
#include "hostprobe.hpp"

namespace py = pybind11;
using namespace hostprobe;

namespace {

// The order matters here: the default session must be set before boto3's resource() is called,
// because resource() builds on that session. The session is shared by the whole process, so
// constructing an object also changes what later module-level boto3 calls elsewhere use.
void ec2_init(py::object self, py::object profile_name, py::object region, py::object instance_id) {
    self.attr("logger") = py::module_::import(kModule).attr("logging").attr("getLogger")(kModule);
    self.attr("profile_name") = profile_name;
    self.attr("region_name") = region;
    self.attr("instance_id") = instance_id;

    py::object boto3 = mod("boto3");
    py::object profile = self.attr("profile_name");
    // None selects the profile named "default" explicitly, so a profile set in the environment is
    // not consulted.
    if (profile.is_none())
        boto3.attr("setup_default_session")(py::arg("profile_name") = "default");
    else
        boto3.attr("setup_default_session")(py::arg("profile_name") = profile);
    self.attr("ec2") = boto3.attr("resource")("ec2", py::arg("region_name") = self.attr("region_name"));
    self.attr("ec2_ins") = self.attr("ec2").attr("Instance")(self.attr("instance_id"));
}

// One operation: START line, the request, the traceback of an error, and the
// ENDED line on every way out (also when a non-Exception passes through).
template <typename Request, typename Ended>
void run_operation(py::object self, const char *start, Request request, Ended ended) {
    // Returning None here ends the error: the Python caller sees a normal return, and the failure
    // shows only in the log.
    auto log_error = [&](py::object exc) {
        // What traceback.format_exc() gives inside the except clause.
        py::object lines = mod("traceback").attr("format_exception")(exc);
        self.attr("logger").attr("error")(py::str("").attr("join")(lines));
        return py::none();
    };
    try {
        pyglue::try_except(
            [&]() -> py::object {
                // The START line is inside the guarded part, so an error raised while logging it
                // is handled like a failed request, and the request is then not sent.
                self.attr("logger").attr("info")(start);
                request();
                return py::none();
            },
            log_error);
    } catch (...) {
        ended();
        throw;
    }
    // This call stays outside the try block; inside it, an exception from ended() would reach the
    // catch and run ended() a second time.
    ended();
}

// Both lambdas share response by reference. It starts as None, so after a failed request the
// closing line reads "ENDED: Get Stop Instance response: None".
void change_state(py::object self, const char *start, const char *call, const char *ended_text) {
    py::object response = py::none();
    run_operation(
        self, start, [&] { response = self.attr("ec2_ins").attr(call)(); },
        [&] { self.attr("logger").attr("info")(pyglue::format(ended_text, response)); });
}

void wait_for_state(py::object self, const char *start, const char *call) {
    run_operation(
        self, start, [&] { self.attr("ec2_ins").attr(call)(); },
        [&] {
            // The state is looked up in the closing step, so this also happens after a failed
            // wait. An error raised here is not logged by log_error but reaches the caller.
            py::object name = self.attr("ec2_ins").attr("state")["Name"];
            self.attr("logger").attr("info")(pyglue::format("ENDED: Instance current state is:{}", name));
        });
}

}  // namespace

HOSTPROBE_METHOD(EC2, __init__) {
    pyglue::def_init(cls, &ec2_init, py::arg("profile_name") = py::none(), py::arg("region") = "",
                     py::arg("instance_id") = "");
}

HOSTPROBE_METHOD(EC2, stop_ec2_ins) {
    pyglue::def_method(cls, "stop_ec2_ins", [](py::object self) {
        change_state(self, "START: Get Stop Instance", "stop", "ENDED: Get Stop Instance response: {}");
    });
}

HOSTPROBE_METHOD(EC2, start_ec2_ins) {
    pyglue::def_method(cls, "start_ec2_ins", [](py::object self) {
        change_state(self, "START: Get Start Instance", "start", "ENDED: Get Start Instance response:: {}");
    });
}

HOSTPROBE_METHOD(EC2, wait_until_stopped_ec2_ins) {
    // The call blocks while boto3 polls. If the waiter gives up, its error is logged rather than
    // raised, so returning does not prove that the instance stopped.
    pyglue::def_method(cls, "wait_until_stopped_ec2_ins", [](py::object self) {
        wait_for_state(self, "START: Get Wait Unitl Instance Stopped", "wait_until_stopped");
    });
}

HOSTPROBE_METHOD(EC2, wait_until_running_ec2_ins) {
    pyglue::def_method(cls, "wait_until_running_ec2_ins", [](py::object self) {
        wait_for_state(self, "START: Get Wait Unitl Instance Running", "wait_until_running");
    });
}
