// Controller API token and login, each kept for 20 minutes in a one-entry
// cache so that repeated calls with the same arguments send no request.
#include "controller_tls.hpp"
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

// Fetches an API token with a GET and then logs in with a POST that carries the token in a header,
// returning the CID from the answer. Both functions are wrapped in their own time-limited cache
// before they are published, and the login reaches the token function through the module
// attribute, so it uses the cached one. An answer that cannot be read as expected yields a fixed
// failure text instead of an exception, so callers have to compare the result with that text.
static const char *kModule = "ulvena_testlibs.bin.lib.authgate";

// Seconds allowed for connecting and for reading the answer of one request.
static const int kConnectTimeout = 10;
static const int kReadTimeout = 30;

static py::module_ self_module() { return py::module_::import(kModule); }

// Read for each request, so a changed controller_ca_bundle applies to the next one that is not
// answered from the cache.
static py::object verify_setting(py::module_ &mod) {
    return controller_tls::verify_setting(mod.attr("controller_ca_bundle"));
}

static py::object api_url(py::object controller_ip) {
    return py::str("https://") + controller_ip + py::str("/v2/api");
}

// The user name and password are not sent here, but they belong to the cache key, so another
// user's call does not find this entry.
static py::object get_ulvena_token(py::object controller_ip, py::object /*username*/,
                                   py::object /*password*/) {
    py::module_ mod = self_module();
    py::object logger = mod.attr("logging").attr("getLogger")(kModule);
    py::object url = api_url(controller_ip);
    py::dict data;
    data["action"] = "get_api_token";
    // The request stands outside try_except, so a connection error or timeout goes to the caller,
    // and the cache stores nothing for that call.
    py::object response = mod.attr("requests").attr("get")(
        py::arg("url") = url, py::arg("data") = data, py::arg("verify") = verify_setting(mod),
        py::arg("timeout") = py::make_tuple(kConnectTimeout, kReadTimeout));
    // An answer that is not JSON, or lacks one of the two keys, ends in the failure text.
    return try_except(
        [&]() -> py::object { return response.attr("json")()["results"]["api_token"]; },
        [&](py::object) -> py::object {
            py::str failure("Failed to acquire token");
            logger.attr("info")(failure);
            return failure;
        });
}

static py::object get_ulvena_cid(py::object controller_ip, py::object username,
                                 py::object password) {
    py::module_ mod = self_module();
    py::object logger = mod.attr("logging").attr("getLogger")(kModule);
    py::object url = api_url(controller_ip);
    // Going through the module attribute, not the C++ function, is what saves the token request
    // while a cached token lasts.
    py::object token = mod.attr("get_ulvena_token")(controller_ip, username, password);
    py::dict headers;
    headers["X-Access-Key"] = token;
    py::dict data;
    data["action"] = "login";
    data["username"] = username;
    data["password"] = password;
    py::object response = mod.attr("requests").attr("post")(
        py::arg("url") = url, py::arg("headers") = headers, py::arg("data") = data,
        py::arg("verify") = verify_setting(mod),
        py::arg("timeout") = py::make_tuple(kConnectTimeout, kReadTimeout));
    return try_except([&]() -> py::object { return response.attr("json")()["CID"]; },
                      [&](py::object) -> py::object {
                          py::str failure("Login failed");
                          logger.attr("info")(failure);
                          return failure;
                      });
}

PYBIND11_MODULE(authgate, m) {
    py::module_ cachetools = py::module_::import("cachetools");
    m.attr("requests") = py::module_::import("requests");
    m.attr("logging") = py::module_::import("logging");
    m.attr("cached") = cachetools.attr("cached");
    m.attr("TTLCache") = cachetools.attr("TTLCache");

    m.attr("controller_ca_bundle") = py::none();

    py::options options;
    options.disable_function_signatures();
    // Built as plain function objects first, because the cache decorator needs a callable to wrap;
    // the module gets only the wrapped versions.
    py::cpp_function token(&get_ulvena_token, py::name("get_ulvena_token"), py::scope(m),
                           py::arg("controller_ip"), py::arg("username"), py::arg("password"),
                           py::doc("get_ulvena_token(controller_ip, username, password)\n--\n\n"
                                   "The controller's API token."));
    py::cpp_function cid(&get_ulvena_cid, py::name("get_ulvena_cid"), py::scope(m),
                         py::arg("controller_ip"), py::arg("username"), py::arg("password"),
                         py::doc("get_ulvena_cid(controller_ip, username, password)\n--\n\n"
                                 "Log in to the controller and return the session id (CID)."));

    py::object cached = cachetools.attr("cached");
    py::object ttl_cache = cachetools.attr("TTLCache");
    // Same effect as the decorator @cached(TTLCache(maxsize=1, ttl=1200)). With one slot, a call
    // with other arguments pushes out the earlier entry. Positional and keyword arguments make
    // different keys, even for equal values.
    m.attr("get_ulvena_token") =
        cached(ttl_cache(py::arg("maxsize") = 1, py::arg("ttl") = 1200))(token);
    m.attr("get_ulvena_cid") =
        cached(ttl_cache(py::arg("maxsize") = 1, py::arg("ttl") = 1200))(cid);
}
