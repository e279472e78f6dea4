// _send_ulvena_api: sends one request to the controller's REST API and sends
// it again, with doubling pauses, until the controller answers 200 or the
// attempts run out.
#include "controller_tls.hpp"
#include "pyglue.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyglue;

// Sends a GET or POST in a loop, where each attempt ends in a shared closing step that returns,
// pauses or raises. Ordinary exceptions are turned into text, with the session id masked, and
// collected with the responses for the final UlvenaException. Exceptions raised while handling
// another, and those outside Python's Exception, are held until the closing step has run. The
// libraries and the CA setting are read from the module's attributes at call time, so a replaced
// attribute takes effect on the next call.
static const char *kModule = "ulvena_testlibs.bin.lib.apicourier";

// Placeholder endpoint; callers pass their own controller's URL.
static const char *kDefaultEndpoint = "https://192.0.2.1/v1/api";

// Seconds allowed for connecting and for reading the answer of one request.
static const int kConnectTimeout = 10;
static const int kReadTimeout = 30;

// Stands in for each form of the session id in exception texts before they are logged or stored.
static const char *kMask = "******";

// Written by hand because the automatic signatures are switched off below; the defaults here must
// be kept equal to those given to m.def.
static const char *kSignature =
    "_send_ulvena_api(api_endpoint_url='https://192.0.2.1/v1/api', request_method='POST', "
    "payload={}, headers=None, retry_count=5, keyword_for_log='ulv-migration-function---', "
    "indent='')";

static const char *kDoc =
    "Send one request to the controller API, retrying with doubling pauses.\n\n"
    "Returns the response of the first attempt answered with status 200.  Raises\n"
    "UlvenaException when no attempt got a 200.\n";

// The forms in which the session id can stand in an exception text: as given,
// and URL-encoded the ways a query string or a path encodes it.
static std::vector<py::str> cid_forms(py::handle payload) {
    std::vector<py::str> forms;
    py::object value;
    // A payload that is no mapping, or has no CID, gives no forms, and so does a lookup whose
    // exception reaches the second lambda. The mask step then leaves the text unchanged.
    bool found = try_except(
        [&]() {
            if (!truthy(builtin("isinstance")(payload, attr("collections.abc", "Mapping"))))
                return false;
            if (!payload.attr("__contains__")("CID").cast<bool>()) return false;
            value = payload.attr("__getitem__")("CID");
            return true;
        },
        [](py::object) { return false; });
    if (!found) return forms;
    py::str text = py::str(value);
    // An empty id must not become a form: Python's replace with an empty search text inserts the
    // mask around every character.
    if (py::len(text) == 0) return forms;

    py::module_ parse = py::module_::import("urllib.parse");
    // For the id "a b/c" these are "a b/c", "a+b%2Fc", "a%20b%2Fc" and "a%20b/c".
    std::vector<py::str> candidates = {
        text,
        py::str(parse.attr("quote_plus")(text, py::arg("safe") = "")),
        py::str(parse.attr("quote")(text, py::arg("safe") = "")),
        py::str(parse.attr("quote")(text)),
    };
    // An id of plain letters and digits encodes to itself four times, so just one form is kept.
    for (auto &c : candidates) {
        bool seen = false;
        for (auto &f : forms) seen = seen || f.equal(c);
        if (!seen && py::len(c) > 0) forms.push_back(c);
    }
    // Longest first, so that no form is left half replaced by a shorter one.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const py::str &a, const py::str &b) { return py::len(a) > py::len(b); });
    return forms;
}

// Replaces the forms in the order given, which is why cid_forms sorts them; an empty list returns
// the text as it came.
static py::object mask(py::object text, const std::vector<py::str> &forms) {
    for (auto &f : forms) text = text.attr("replace")(f, kMask);
    return text;
}

static py::object send_ulvena_api(py::object api_endpoint_url, py::object request_method,
                                  py::object payload, py::object headers, py::object retry_count,
                                  py::object keyword_for_log, py::object indent) {
    py::module_ mod = py::module_::import(kModule);
    py::object logger = mod.attr("logging").attr("getLogger")(kModule);
    auto info = [&](py::object message) { logger.attr("info")(message); };

    py::object response = py::none();
    py::list responses;
    py::object request_type = request_method.attr("upper")();
    // No HTTP status is -1, so until a first response arrives the closing step matches neither 200
    // nor 404.
    py::object response_status_code = py::int_(-1);

    // Checked before the first attempt: a wrong setting is no failure to retry.
    py::object verify = controller_tls::verify_setting(mod.attr("controller_ca_bundle"));
    py::object timeout = py::make_tuple(kConnectTimeout, kReadTimeout);

    // Holds the arguments of a POST, which are the same for each attempt; the GET branch names its
    // own.
    py::dict param;
    param["url"] = api_endpoint_url;
    param["data"] = payload;
    param["verify"] = verify;
    if (!headers.is_none()) param["headers"] = headers;

    py::object lambda_failure_reason;
    py::object traceback_msg;
    py::object wait_time_before_retry;

    // A retry_count of 0 or less gives an empty range, so no request is sent.
    for (py::handle i_handle : builtin("range")(retry_count)) {
        py::object i = py::reinterpret_borrow<py::object>(i_handle);

        bool return_pending = false;
        // Optional because error_already_set has no empty state: its default constructor takes
        // over the Python error that is currently set.
        std::optional<py::error_already_set> escaping;

        // Runs one handler; an exception raised inside it escapes the attempt.
        auto handle_exception = [&](py::error_already_set &err) {
            // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they are held
            // for the closing step instead of being recorded as a failed attempt.
            if (!err.matches(PyExc_Exception)) {
                escaping.emplace(std::move(err));
                return;
            }
            py::object e = py::reinterpret_borrow<py::object>(err.value());
            try {
                py::object rexc = mod.attr("requests").attr("exceptions");
                py::tuple connection_failures =
                    py::make_tuple(rexc.attr("ConnectionError"), rexc.attr("Timeout"));
                // The text of a requests exception can contain the full URL, and a GET carries the
                // payload, CID included, in its query string.
                std::vector<py::str> forms = cid_forms(payload);
                // Connection failures and timeouts are expected while a server is down, so they
                // leave a short message; other exceptions leave their whole traceback.
                if (truthy(builtin("isinstance")(e, connection_failures))) {
                    info(indent + keyword_for_log +
                         py::str("WARNING: Oops, it looks like the server is not responding..."));
                    responses.append(mask(py::str(e), forms));
                } else {
                    traceback_msg = mask(py::str("").attr("join")(
                                             mod.attr("traceback").attr("format_exception")(e)),
                                         forms);
                    info(indent + keyword_for_log +
                         py::str("Oops! Ulvena Migration Function caught an exception! "
                                 "The traceback message is: "));
                    info(traceback_msg);
                    lambda_failure_reason =
                        py::str("Oops! Ulvena Mogration Function caught an exception! "
                                "The traceback message is: \n") +
                        traceback_msg;
                    info(keyword_for_log + lambda_failure_reason);
                    responses.append(traceback_msg);
                }
            } catch (py::error_already_set &inner) {
                escaping.emplace(std::move(inner));
            } catch (py::builtin_exception &inner) {
                // The C++ exception becomes a Python error first; the empty emplace then picks
                // that error up, so the order matters.
                inner.set_error();
                escaping.emplace();
            }
        };

        try {
            if (request_type.equal(py::str("GET"))) {
                response = mod.attr("requests").attr("get")(
                    py::arg("url") = api_endpoint_url, py::arg("params") = payload,
                    py::arg("verify") = verify, py::arg("timeout") = timeout);
                response_status_code = response.attr("status_code");
                responses.append(response);
            } else if (request_type.equal(py::str("POST"))) {
                // The copy takes the timeout, so param itself stays as built for the next attempt.
                py::dict kwargs = param.attr("copy")();
                kwargs["timeout"] = timeout;
                response = mod.attr("requests").attr("post")(**kwargs);
                response_status_code = response.attr("status_code");
                responses.append(response);
            } else {
                // No request is sent for another method. The flag defers the return to the closing
                // step, which still decides between pausing and raising.
                lambda_failure_reason =
                    py::str("ERROR: Bad HTTPS request type: ") + request_method;
                info(keyword_for_log + lambda_failure_reason);
                return_pending = true;
            }
        } catch (py::error_already_set &err) {
            handle_exception(err);
        } catch (py::builtin_exception &err) {
            // Turns pybind11's own C++ exceptions, such as a failed cast, into a Python error so
            // that both kinds go through the same handler.
            err.set_error();
            py::error_already_set converted;
            handle_exception(converted);
        }

        // Closing step: runs however the attempt ended.
        if (response_status_code.equal(py::int_(200))) return response;
        // A 404 gets an extra hint in the log but is retried like other statuses that are not 200.
        if (response_status_code.equal(py::int_(404))) {
            lambda_failure_reason =
                py::str("ERROR: Oops, 404 Not Found. Please check your URL or route path...");
            info(indent + keyword_for_log + lambda_failure_reason);
        }
        // With retry_count 5, i runs from 0 to 4: the first four failures wait 1, 2, 4 and 8
        // seconds, 15 in all, and the fifth raises at once.
        if ((i + py::int_(1)) < retry_count) {
            info(indent + keyword_for_log + py::str("START: Wait until retry"));
            info(indent + keyword_for_log + py::str("    i == ") + py::str(i));
            // PyNumber_Power returns a new reference, hence the steal; null means that a Python
            // error is already set.
            wait_time_before_retry = py::reinterpret_steal<py::object>(
                PyNumber_Power(py::int_(2).ptr(), i.ptr(), Py_None));
            if (!wait_time_before_retry) throw py::error_already_set();
            info(indent + keyword_for_log + py::str("    Wait for: ") +
                 py::str(wait_time_before_retry) + py::str(" second(s) until next retry"));
            mod.attr("time").attr("sleep")(wait_time_before_retry);
            info(indent + keyword_for_log + py::str("ENDED: Wait until retry  \n\n"));
            // Held outcomes take effect only after the pause, the exception before the pending
            // return.
            if (escaping) throw *escaping;
            if (return_pending) return lambda_failure_reason;
        } else {
            lambda_failure_reason =
                py::str("ERROR: Failed to invoke Ulvena API. Max retry exceeded. The following "
                        "includes all retry responses: ") +
                py::str(responses);
            py::object exc =
                mod.attr("UlvenaException")(py::arg("message") = lambda_failure_reason);
            // As a raise inside "finally": the exception it replaces is its context.
            if (escaping) exc.attr("__context__") = escaping->value();
            // Setting the instance as the current error and then throwing error_already_set is how
            // a ready-made Python exception object is raised from C++.
            PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
            throw py::error_already_set();
        }
    }
    // Reached only when the range was empty, since the last attempt either returns or throws;
    // response is then still None.
    return response;
}

PYBIND11_MODULE(apicourier, m) {
    m.attr("requests") = py::module_::import("requests");
    m.attr("UlvenaException") =
        py::module_::import("ulvena_testlibs.bin.lib.apifault").attr("UlvenaException");
    m.attr("time") = py::module_::import("time");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("logging") = py::module_::import("logging");

    // None selects the default trust store; the value is read anew at each call.
    m.attr("controller_ca_bundle") = py::none();

    py::options options;
    options.disable_function_signatures();
    // One dictionary, made now and handed to every call that leaves out the payload.
    py::dict default_payload;
    m.def("_send_ulvena_api", &send_ulvena_api,
          py::arg("api_endpoint_url") = kDefaultEndpoint, py::arg("request_method") = "POST",
          py::arg("payload") = default_payload, py::arg("headers") = py::none(),
          py::arg("retry_count") = 5, py::arg("keyword_for_log") = "ulv-migration-function---",
          py::arg("indent") = "", py::doc(text_signature_doc(kSignature, kDoc).c_str()));
}
