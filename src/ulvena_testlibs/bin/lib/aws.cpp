// get_latest_amazon_linux_ami: the newest available x86_64 Amazon image whose
// name matches the --image pattern.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

const char *kModule = "ulvena_testlibs.bin.lib.aws";

py::dict filter(const char *name, py::object value) {
    py::list values;
    values.append(value);
    return py::dict("Name"_a = name, "Values"_a = values);
}

py::object get_latest_amazon_linux_ami(py::object ec2_client, py::object args) {
    py::module_ self = py::module_::import(kModule);
    py::object logger = self.attr("logging").attr("getLogger")(kModule);

    py::list owners;
    owners.append("amazon");
    py::list filters;
    filters.append(filter("name", args.attr("image")));
    filters.append(filter("state", py::str("available")));
    filters.append(filter("architecture", py::str("x86_64")));
    py::object response = ec2_client.attr("describe_images")("Owners"_a = owners, "Filters"_a = filters);

    // Newest first; ISO 8601 time stamps order by time as text.  The sort is
    // stable, so of two images made at the same moment the first listed wins.
    py::cpp_function by_creation([](py::object image) { return image["CreationDate"]; });
    py::list images = builtin("sorted")(response["Images"], "key"_a = by_creation, "reverse"_a = true);

    if (py::len(images) > 0) {
        py::object newest = images[0];
        py::object name = newest["Name"];
        py::object region = args.attr("region");
        py::object image_id = newest["ImageId"];
        logger.attr("info")(format("- Found image {} in {} with {}", name, region, image_id));
        return image_id;
    }
    py::object image = args.attr("image");
    logger.attr("error")(format("**Error** Failed to find image {} in {}", image, args.attr("region")));
    exit_may_return(self.attr("sys"), py::int_(1));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(aws, m) {
    py::options options;
    options.disable_function_signatures();
    m.attr("logging") = py::module_::import("logging");
    m.attr("sys") = py::module_::import("sys");
    m.def("get_latest_amazon_linux_ami", &get_latest_amazon_linux_ami, py::arg("ec2_client"), py::arg("args"),
          "get_latest_amazon_linux_ami(ec2_client, args)\n--\n\n");
}
