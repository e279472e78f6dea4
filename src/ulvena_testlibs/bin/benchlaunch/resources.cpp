// benchlaunch's AWS resource functions, bound in the program's definition
// order; the functions themselves live in resources_*.cpp by concern.  This
// file also holds the two tag helpers.
#include "resources.hpp"

namespace benchlaunch {

namespace {

// Appends one {"Key", "Value"} entry per key,value pair of the comma-separated
// `rt_tags` to `data`.  An odd item count appends the complete pairs, then
// fails with IndexError reading the missing value.
void populate_tags(py::object data, py::object rt_tags) {
    py::object items = rt_tags.attr("split")(",");
    Py_ssize_t n = py::len(items);
    for (Py_ssize_t i = 0; i < n; i += 2) {
        py::dict entry;
        entry["Key"] = items[py::int_(i)];
        entry["Value"] = items[py::int_(i + 1)];
        data.attr("append")(entry);
    }
}

// "<gw_name>-<tag>" of a test run, "-<tag>" without a record.
py::str deduce_tag(py::object args, py::object record) {
    py::object tag = py::str("");
    if (pyglue::truthy(args.attr("tag"))) tag = args.attr("tag");
    if (record.is_none()) return concat({text("-"), tag});
    return concat({record["gw_name"], text("-"), tag});
}

}  // namespace

void def_tags(py::module_ &m) {
    m.def("populateTags", &populate_tags, py::arg("data"), py::arg("rt_tags"), "populateTags(data, rt_tags)\n--\n\n");
}

void def_deduce_tag(py::module_ &m) {
    m.def("deduceTag", &deduce_tag, py::arg("args"), py::arg("test_config") = py::none(),
          "deduceTag(args, test_config=None)\n--\n\n");
}

void init_resources(py::module_ &m) {
    def_session(m);
    def_instance_lookups(m);
    def_eip_lookup(m);
    def_instance_lookup(m);
    def_iam(m);
    def_key_pair_delete(m);
    def_tags(m);
    def_key_pairs(m);
    def_launch(m);
    def_deduce_tag(m);
    def_images(m);
    def_eips(m);
    def_sg_lookup(m);
    def_interface_lookup(m);
    def_security_groups(m);
    def_interfaces(m);
}

}  // namespace benchlaunch
