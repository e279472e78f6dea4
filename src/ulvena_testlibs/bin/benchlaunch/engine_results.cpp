// The ping test results the test instances store in S3.
#include "engine.hpp"

namespace benchlaunch {
namespace engine {

namespace {

py::object read_text(py::object path) {
    return with_file(pyglue::builtin("open")(path, "r"), [](py::object f) { return f.attr("read")(); });
}

// Fetch and log the log and result objects of one tag; 1 when the result is
// not "PASS" or an object could not be fetched, else 0.  The copies go to a
// folder of the caller's own (`folder`), never to fixed names that another
// user of the machine could read or plant.
int fetch_results(py::object logger, py::object s3_client, py::object bucket, py::object tag, py::object folder) {
    py::str result_key = format("result-{}.txt", tag), log_key = format("log-{}.txt", tag);
    py::object join = mod("os").attr("path").attr("join");
    py::object log_file = join(folder, "log.txt"), result_file = join(folder, "result.txt");
    try {
        s3_client.attr("download_file")(bucket, log_key, log_file);
        logger.attr("info")(read_text(log_file));
        s3_client.attr("download_file")(bucket, result_key, result_file);
        py::object result = read_text(result_file);
        bool passed = equals(result.attr("strip")(), "PASS");
        logger.attr("info")(result);
        return passed ? 0 : 1;
    } catch (py::error_already_set &e) {
        if (!e.matches(mod("botocore").attr("exceptions").attr("ClientError"))) throw;
        logger.attr("info")(py::str(e.value()));
        return 1;
    }
}

py::object get_s3_test_results(py::object s3_client, py::object args) {
    py::object logger = package_logger();
    int flag_failure = 0;
    py::object folder = py::module_::import("tempfile").attr("TemporaryDirectory")();
    py::object path = folder.attr("name");
    try {
        py::object bucket;
        if (truthy(args.attr("test_config"))) {
            py::object records = read_test_config(py::str(args.attr("test_config")));
            bucket = args.attr("s3_bucket");
            for (py::handle record : records) {
                logger.attr("info")(format("- Test ping and traceroute in {}", record["private_subnet_id"]));
                py::object tag = mod("deduceTag")(args, record);
                flag_failure |= fetch_results(logger, s3_client, bucket, tag, path);
            }
        } else {
            logger.attr("info")(format("- Test ping and traceroute in {}", args.attr("private_subnet_id")));
            py::object tag = mod("deduceTag")(args);
            bucket = args.attr("s3_bucket");
            flag_failure = fetch_results(logger, s3_client, bucket, tag, path);
        }
    } catch (...) {
        folder.attr("cleanup")();
        throw;
    }
    folder.attr("cleanup")();
    return py::int_(flag_failure);
}

}  // namespace

void bind_results(py::module_ &m) {
    m.def("getS3TestResults", &get_s3_test_results, py::arg("s3_client"), py::arg("args"),
          "getS3TestResults(s3_client, args)\n--\n\n"
          "Log the ping test logs and results kept in S3; 1 when one did not pass, else 0.");
}

}  // namespace engine
}  // namespace benchlaunch
