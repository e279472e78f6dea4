// E2ETest ping matrices: source group against destination group, full mesh
// of one group, and VMs against a list of plain addresses, each logged as a
// fixed-width table of rows (sources) and columns (destinations).
#include "e2e.hpp"

namespace py = pybind11;
using namespace hostprobe;
using namespace hostprobe::e2e;
using namespace pybind11::literals;

namespace {

// The logger is read from self on each call, so a logger put in place later is picked up; init
// must have set one before any matrix runs.
py::object info(py::object self) { return self.attr("logger").attr("info"); }
py::object error(py::object self) { return self.attr("logger").attr("error"); }

// Any report_method other than "descr" selects labelling by private address alone; no value is
// rejected.
bool is_descr(py::handle report_method) { return equal(report_method, py::str("descr")); }

// "src ec2: descr(public ip, private ip)"
py::str vm_line(const char *head, py::handle vm) {
    return concat({text(head), vm.attr("descr"), text("("), vm.attr("public_ip"), text(", "), vm.attr("private_ip"),
                   text(")")});
}

// A row's label: the VM's descr when the table is labelled by descr and it
// has one, otherwise its private address.
py::object row_label(py::handle vm, py::handle report_method) {
    py::object descr = vm.attr("descr");
    // Both None and an empty descr fall through to the private address, so a row is not left
    // without a label.
    if (is_descr(report_method) && pyglue::truthy(descr)) return descr;
    return vm.attr("private_ip");
}

// "{0:<first>}|{1:<width>}|{2:<width>}..." for `columns` further columns.
py::str table_template(int first_width, int width, size_t columns) {
    // Field 0 is the row label, so data column c takes index c + 1: widths 20 and 15 with two
    // columns give "{0:20}|{1:15}|{2:15}". The widths are minimums, so a longer cell pushes the
    // rest of its row to the right instead of being cut.
    std::string tmpl = "{0:" + std::to_string(first_width) + "}";
    for (size_t c = 0; c < columns; ++c) tmpl += "|{" + std::to_string(c + 1) + ":" + std::to_string(width) + "}";
    return py::str(tmpl);
}

// The list is unpacked into positional arguments, so it must hold the label cell plus one cell per
// column; a shorter list makes format raise IndexError.
py::str fill(const py::str &tmpl, const py::list &cells) { return py::str(tmpl.attr("format")(*cells)); }

// Each column counts its width plus one for the separator, the label column included: width 15
// with two columns gives 16 * 3 = 48 signs, one more than the 47 characters of a row with equal
// widths.
py::str rule(int width, size_t columns) { return py::str(std::string((width + 1) * (columns + 1), '=')); }

// Pings `target` from `src` with the matrix's probe values and logs the
// outcome: INFO when it passed, ERROR when it failed.
bool ping_one(py::object self, py::handle src, py::handle target, const py::dict &ping_kwargs) {
    bool passed = pyglue::truthy(src.attr("ping")(target, **ping_kwargs));
    py::str outcome = concat({text("ping from "), src.attr("private_ip"), text(" to "),
                              py::reinterpret_borrow<py::object>(target), text(passed ? " passed" : " failed")});
    (passed ? info(self) : error(self))(outcome);
    return passed;
}

// Pings every (source, destination) VM pair at the destination's private
// address; returns the verdict text.
py::str ping_vm_pairs(py::object self, py::handle pairs, py::dict &results, const py::dict &ping_kwargs) {
    // The verdict starts as PASS and can only turn to FAIL, so an empty set of pairs passes. A
    // failure doesn't end the loop, because vm_table looks up an outcome for the later pairs too.
    py::str overall("PASS");
    for (py::handle pair : pairs) {
        py::object src = pair[py::int_(0)];
        py::object dst = pair[py::int_(1)];
        info(self)(vm_line("src ec2: ", src));
        info(self)(vm_line("dst ec2: ", dst));
        bool passed = ping_one(self, src, dst.attr("private_ip"), ping_kwargs);
        // The tuple of the two VM objects is the key vm_table looks up again, so VMs must be
        // hashable. A repeated pair overwrites its earlier cell, but a FAIL already recorded in
        // the verdict stays.
        results[py::make_tuple(src, dst)] = passed ? "pass" : "fail";
        if (!passed) overall = py::str("FAIL");
    }
    return overall;
}

// The table of a VM-to-VM matrix and its closing lines; returns the verdict.
py::bool_ vm_table(py::object self, py::handle sources, py::handle destinations, const py::dict &results,
                   const py::str &overall, py::handle report_method, int col_width) {
    info(self)("E2E Ping Test Done!! Print final report:\n");
    // The groups were already walked once to build the pairs and are walked again here, so callers
    // must pass sized, re-iterable collections such as lists, not generators.
    size_t n = py::len(destinations);
    py::str tmpl = table_template(col_width, col_width, n);
    // Labelling by descr adds a heading line above the address heading, which is printed in either
    // case.
    if (is_descr(report_method)) {
        py::list headline;
        headline.append("");
        for (py::handle dst : destinations) {
            py::object descr = dst.attr("descr");
            // None has to be replaced because formatting it with a width raises TypeError; an
            // empty descr is kept as a blank heading.
            headline.append(descr.is_none() ? dst.attr("private_ip") : descr);
        }
        info(self)(fill(tmpl, headline));
    }
    py::list headline;
    headline.append("");
    for (py::handle dst : destinations) headline.append(dst.attr("private_ip"));
    info(self)(fill(tmpl, headline));
    info(self)(rule(col_width, n));
    for (py::handle src : sources) {
        py::list result_line;
        result_line.append(row_label(src, report_method));
        for (py::handle dst : destinations) {
            // The test is for the same object, not an equal one. A full mesh has no outcome for a
            // VM against itself, so the lookup below would raise KeyError on the diagonal. In a
            // product matrix a VM in both groups is pinged against itself and counts in the
            // verdict, though its cell reads NA.
            if (src.is(dst))
                result_line.append("NA");
            else
                result_line.append(results[py::make_tuple(src, dst)]);
        }
        info(self)(fill(tmpl, result_line));
    }
    info(self)("");
    info(self)(percent_whole("E2E Ping Test Done. Test results: %s", overall));
    return py::bool_(equal(overall, py::str("PASS")));
}

void init(py::object self) { self.attr("logger") = module_logger(); }

py::bool_ test_e2e_ping(py::object self, py::object src_vpc, py::object dst_vpc, py::object report_method) {
    py::dict results;
    py::dict kwargs("count"_a = 5, "retry"_a = 2, "size"_a = 512, "loss_rate"_a = 41);
    // Two sources and three destinations give six pings, one direction only.
    py::object pairs = mod("itertools").attr("product")(src_vpc, dst_vpc);
    py::str overall = ping_vm_pairs(self, pairs, results, kwargs);
    return vm_table(self, src_vpc, dst_vpc, results, overall, report_method, 15);
}

py::bool_ full_mesh_e2e_ping(py::object self, py::object test_ec2_list, py::object report_method) {
    py::dict results;
    py::dict kwargs("count"_a = 5, "retry"_a = 2, "interval"_a = 0.1, "size"_a = 512, "loss_rate"_a = 41);
    // Ordered pairs of different list positions cover both directions: three VMs give six pings. A
    // single VM gives none, and the verdict is then PASS.
    py::object pairs = mod("itertools").attr("permutations")(test_ec2_list, 2);
    py::str overall = ping_vm_pairs(self, pairs, results, kwargs);
    return vm_table(self, test_ec2_list, test_ec2_list, results, overall, report_method, 20);
}

py::bool_ test_ec2_ping_ip_list(py::object self, py::object src_vpc, py::object dst_ip_list,
                                py::object ping_block_expected, py::object report_method) {
    bool block_expected = pyglue::truthy(ping_block_expected);
    py::dict results;
    // Only the retry value depends on the expectation: 2 when blocking is expected, 5 when the
    // pings should pass.
    py::dict kwargs("count"_a = 5, "retry"_a = block_expected ? 2 : 5, "size"_a = 512, "loss_rate"_a = 41);
    for (py::handle pair : mod("itertools").attr("product")(src_vpc, dst_ip_list)) {
        py::object src = pair[py::int_(0)];
        py::object address = pair[py::int_(1)];
        info(self)(vm_line("src ec2: ", src));
        info(self)(percent_whole("dst ip: %s", address));
        bool passed = ping_one(self, src, address, kwargs);
        // The raw ping outcome is stored, not whether it was wanted, so a correctly blocked
        // address shows as "fail" in the table and is logged as an error by ping_one.
        results[py::make_tuple(src, address)] = passed ? "pass" : "fail";
    }

    info(self)("EC2 Ping Test Done!! Print final report:\n");
    const int col_width = 15;
    size_t n = py::len(dst_ip_list);
    // The label column is 20 wide here, against 15 for the address columns.
    py::str tmpl = table_template(20, col_width, n);
    if (is_descr(report_method)) {
        py::list headline;
        headline.append("");
        for (py::handle address : dst_ip_list) headline.append(address);
        info(self)(fill(tmpl, headline));
    }
    info(self)(rule(col_width, n));
    for (py::handle src : src_vpc) {
        py::list result_line;
        result_line.append(row_label(src, report_method));
        for (py::handle address : dst_ip_list) result_line.append(results[py::make_tuple(src, address)]);
        info(self)(fill(tmpl, result_line));
    }
    info(self)(rule(col_width, n));

    py::str wanted(block_expected ? "fail" : "pass");
    bool res = true;
    // One outcome that differs from the wanted one fails the whole run: with blocking expected,
    // "fail", "fail", "pass" gives FAIL. With no sources or no addresses there is nothing to
    // contradict, and the result is PASS.
    for (py::handle outcome : results.attr("values")()) res = res && equal(outcome, wanted);
    info(self)(block_expected ? "EC2 Ping Test Done. Traffic expected to be all blocked"
                              : "EC2 Ping Test Done. Traffic expected to all pass");
    info(self)(percent_whole("Overall Result: ** %s\n", py::str(res ? "PASS" : "FAIL")));
    return py::bool_(res);
}

}  // namespace

HOSTPROBE_METHOD(E2ETest, __init__) { pyglue::def_init(cls, &init); }

HOSTPROBE_METHOD(E2ETest, test_e2e_ping) {
    pyglue::def_method(cls, "test_e2e_ping", &test_e2e_ping, py::arg("src_vpc"), py::arg("dst_vpc"),
                       py::arg("report_method") = "descr");
}

HOSTPROBE_METHOD(E2ETest, full_mesh_e2e_ping) {
    pyglue::def_method(cls, "full_mesh_e2e_ping", &full_mesh_e2e_ping, py::arg("test_ec2_list"),
                       py::arg("report_method") = "descr");
}

// Without ping_block_expected the addresses are expected to answer.
HOSTPROBE_METHOD(E2ETest, test_ec2_ping_ip_list) {
    pyglue::def_method(cls, "test_ec2_ping_ip_list", &test_ec2_ping_ip_list, py::arg("src_vpc"),
                       py::arg("dst_ip_list"), py::arg("ping_block_expected") = false,
                       py::arg("report_method") = "descr");
}
