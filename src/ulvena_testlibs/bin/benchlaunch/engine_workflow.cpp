// The workflow account's pem key from SSM, and the instance identity document
// of the machine the program runs on.
#include "engine.hpp"

namespace benchlaunch {
namespace engine {

namespace {

// The instance identity document of the EC2 instance metadata service.  Tests
// point it at a local server.
const char *kMetadataDocumentUrl = "http://169.254.169.254/latest/dynamic/instance-identity/document";
// Seconds to wait for the metadata service: off EC2 nothing answers at all.
const int kMetadataTimeout = 5;

void get_pem_key_from_ssm(py::object ssm_client, py::object pemkey, py::object args) {
    py::object logger = package_logger();
    logger.attr("info")(format("- Download pem key {} from SSM", pemkey));
    py::object response = ssm_client.attr("get_parameter")("Name"_a = pemkey, "WithDecryption"_a = true);
    py::object value = response["Parameter"]["Value"];

    // Owner-only from the first byte, and whole or not at all: the file may
    // be the only copy of the key.  A symbolic link at the key's name is
    // replaced, never written through.  A device or FIFO there is refused:
    // the run stops as on any other failure to write the key, and the log
    // says what was refused, as it does for the key pair's own key file.
    py::object path = args.attr("key_name");
    try {
        pyglue::write_text_file(mod("os"), path, {value}, pyglue::AtName::private_file, 0600, true);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileExistsError))
            logger.attr("error")(format("  **Error** cannot write pem key file {}: {}", path, e.value()));
        throw;
    }
}

py::object get_aws_metadata() {
    py::object logger = package_logger();
    py::module_ self = py::module_::import(kModule);
    py::object response = mod("requests").attr("get")(self.attr("METADATA_DOCUMENT_URL"),
                                                      "timeout"_a = self.attr("METADATA_TIMEOUT"));
    if (!pyglue::compare(response.attr("status_code"), py::int_(200), Py_EQ)) {
        logger.attr("info")("  **Error** failed to deduce workflow account number from meta data");
        exit_always(1);
    }
    return response.attr("json")();
}

}  // namespace

void bind_workflow(py::module_ &m) {
    m.def("getPemKeyFromSSM", &get_pem_key_from_ssm, py::arg("ssm_client"), py::arg("pemkey"), py::arg("args"),
          "getPemKeyFromSSM(ssm_client, pemkey, args)\n--\n\n"
          "Store the pem key kept in SSM under `pemkey` as the file named by --key_name.");
    m.def("get_aws_metadata", &get_aws_metadata,
          "get_aws_metadata()\n--\n\nThe instance identity document of the EC2 instance this runs on.");
    m.attr("METADATA_DOCUMENT_URL") = kMetadataDocumentUrl;
    m.attr("METADATA_TIMEOUT") = kMetadataTimeout;
}

}  // namespace engine
}  // namespace benchlaunch
