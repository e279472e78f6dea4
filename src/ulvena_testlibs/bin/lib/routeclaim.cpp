// CommonAws.get_private_subnets: gives each gateway of a VPC the private
// subnets whose route table sends traffic to it.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

// Fills in private_subnets on the objects held in gwInfos, in place, and returns nothing. One pass
// over the VPC's route tables credits each table's explicitly associated subnets to the gateway
// that its routes name under the route_target key, and notes which gateway the main table uses. A
// second request then gives that gateway the subnets no table lists.
const char *kModule = "ulvena_testlibs.bin.lib.routeclaim";

py::list vpc_filter(py::object args) {
    py::list values;
    values.append(args.attr("vpc"));
    py::list filters;
    filters.append(py::dict("Name"_a = "vpc-id", "Values"_a = values));
    return filters;
}

void get_private_subnets(py::object ec2_client, py::object args, py::object gwInfos, py::object route_target) {
    py::object response = ec2_client.attr("describe_route_tables")("Filters"_a = vpc_filter(args));
    // Collected from every table, even one with no matching route, so that its subnets are not
    // later mistaken for ones the main table serves.
    py::list all_explicit_assoc_subnets;
    py::object main_rtb_intf = py::none();

    for (py::handle table : response["RouteTables"]) {
        py::list explicit_assoc_subnets;
        bool is_main_rtb = false;
        for (py::handle assoc : table["Associations"]) {
            if (contains_item(assoc, py::str("SubnetId"))) {
                py::object subnet_id = assoc["SubnetId"];
                explicit_assoc_subnets.append(subnet_id);
                all_explicit_assoc_subnets.append(subnet_id);
            } else {
                // The main table's own association names no subnet.
                is_main_rtb = true;
            }
        }
        for (py::handle route : table["Routes"]) {
            // The first route to a known gateway decides for the whole table; the break below
            // keeps the same subnets from being added twice. Testing for the key first keeps
            // route[route_target] from failing on routes with another kind of target.
            if (!contains_item(route, route_target) || !contains_item(gwInfos, route[route_target])) continue;
            py::object gw = gwInfos[route[route_target]];
            py::object subnets = gw.attr("private_subnets");
            // Works as Python's +=: a list is extended in place and comes back as a new reference,
            // which reinterpret_steal takes over.
            PyObject *extended = PyNumber_InPlaceAdd(subnets.ptr(), explicit_assoc_subnets.ptr());
            if (!extended) throw py::error_already_set();
            gw.attr("private_subnets") = py::reinterpret_steal<py::object>(extended);
            if (is_main_rtb) main_rtb_intf = route[route_target];
            break;
        }
    }

    // Still None when no main table routes to a gateway in gwInfos, and then the subnets need not
    // be requested.
    if (main_rtb_intf.is_none()) return;
    // Subnets without an explicit association are served by the main table.
    py::object subnets = ec2_client.attr("describe_subnets")("Filters"_a = vpc_filter(args));
    for (py::handle subnet : subnets["Subnets"]) {
        py::object subnet_id = subnet["SubnetId"];
        if (!contains_item(all_explicit_assoc_subnets, subnet_id))
            gwInfos[main_rtb_intf].attr("private_subnets").attr("append")(subnet_id);
    }
}

}  // namespace

PYBIND11_MODULE(routeclaim, m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = make_plain_class(kModule, "CommonAws");
    def_staticmethod(cls, "get_private_subnets", &get_private_subnets, py::arg("ec2_client"), py::arg("args"),
                     py::arg("gwInfos"), py::arg("route_target"),
                     "get_private_subnets(ec2_client, args, gwInfos, route_target)\n--\n\n");
    m.attr("CommonAws") = cls;
}
