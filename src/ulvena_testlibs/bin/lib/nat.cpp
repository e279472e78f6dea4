// NatGwInfo, the record of one NAT gateway, and Nat, the NAT-gateway side of
// the test-subnet discovery: the VPC's public NAT gateways from EC2, narrowed
// and completed by history.json, each given a private subnet of its own zone
// that routes through it, written as the test config and stored in S3.
//
// Every name the methods use (sys, json, os, logging, IPNetwork, Globals,
// S3BackupCmd, commaws and NatGwInfo) is looked up in the module's namespace
// when a call needs it, so a patched attribute is seen at once.
#include "pyglue.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

// Finds the gateways in EC2 and builds a NatGwInfo record for each public one, keyed by gateway
// id. Unless only information is asked for, history.json then drops some records and adds others,
// with the virtual gateways put first. The records are shared and changed in place: the route
// lookup and the subnet choice both write into them. Real gateways get their private subnet in a
// first pass, which also gathers subnets per zone for the virtual ones, served in a second pass.
// The finished records become the JSON test config, which is uploaded if a bucket is given.
const char *kModule = "ulvena_testlibs.bin.lib.nat";

const char *kExistingDoc = "return a list of NATgw(s) in the given VPC";

const char *kInfosDoc =
    "return a map of PUBLIC NATgw(s) in the vpc, e.g.:\n"
    "{\n"
    "  \"nat-0a1b2c3d4e5f67890\": {\n"
    "    \"nat_gw_id\": \"nat-0a1b2c3d4e5f67890\",\n"
    "    \"gw_private_ip\": \"10.0.0.85\",\n"
    "    \"gw_public_ip\": \"3.215.10.20\",\n"
    "    \"gw_subnet_id\": \"subnet-0123456789abcdef0\",\n"
    "    \"gw_subnet_cidr\": \"10.0.0.0/24\",\n"
    "    \"private_subnet_id\": \"\",\n"
    "    \"private_subnet_cidr\": \"\",\n"
    "    \"private_subnet_gw_ip\": \"\"\n"
    "  }\n"
    "}";

py::object global(const char *name) { return loaded_module(kModule).attr(name); }

py::object module_logger() { return global("logging").attr("getLogger")(kModule); }

// EC2's filter shape with a single value, for instance {"Name": "vpc-id", "Values": ["vpc-1"]}.
py::dict name_filter(py::object name, py::object value) {
    py::list values;
    values.append(value);
    return py::dict("Name"_a = name, "Values"_a = values);
}

// The id prefix alone marks a gateway as virtual; such gateways come from the history and are not
// looked up in EC2.
bool is_virtual(py::handle nat_gw_id) {
    return truthy(nat_gw_id.attr("startswith")(global("Globals").attr("VIRTUAL_NATGW")));
}

py::str first_host(py::object cidr) { return py::str(global("IPNetwork")(cidr)[py::int_(1)]); }

// ------------------------------------------------------------------ the record

void natgw_init(py::object self, py::object nat_gw_id, py::object subnet_id, py::object public_ip,
                py::object private_ip) {
    self.attr("nat_gw_id") = nat_gw_id;
    self.attr("nat_gw_ip") = private_ip;
    self.attr("nat_gw_public_ip") = public_ip;
    self.attr("subnet_id") = subnet_id;
    // The subnet's range and zone are not constructor arguments; whoever creates the record sets
    // both afterwards.
    self.attr("subnet_cidr") = py::none();
    // Empty text means that no private subnet has been chosen yet; find_natgws tests the length of
    // this field to detect that.
    self.attr("private_subnet_id") = "";
    // A new list for each record, so that subnets added to one gateway do not show up in another.
    self.attr("private_subnets") = py::list();
    self.attr("private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
    self.attr("az") = "";
}

// Keys differ from the attribute names, for example nat_gw_ip becomes gw_private_ip. The zone and
// the list of candidate subnets are working data and are left out. The order of the assignments is
// the order of the keys in the written JSON.
py::dict natgw_to_dict(py::object self) {
    py::dict record;
    record["nat_gw_id"] = self.attr("nat_gw_id");
    record["gw_private_ip"] = self.attr("nat_gw_ip");
    record["gw_public_ip"] = self.attr("nat_gw_public_ip");
    record["gw_subnet_id"] = self.attr("subnet_id");
    record["gw_subnet_cidr"] = self.attr("subnet_cidr");
    record["private_subnet_id"] = self.attr("private_subnet_id");
    record["private_subnet_cidr"] = self.attr("private_subnet_cidr");
    record["private_subnet_gw_ip"] = self.attr("private_subnet_gw_ip");
    return record;
}

// ------------------------------------------------------------------ EC2 lookup

py::object get_existing_natgws(py::object /*cls*/, py::object ec2_client, py::object nat_gw_tag, py::object vpc) {
    // EC2 combines the filters with "and": a gateway must be in the VPC, be available and, if a
    // tag is given, carry it.
    py::list filters;
    filters.append(name_filter(py::str("vpc-id"), vpc));
    py::list available;
    available.append("available");
    filters.append(py::dict("Name"_a = "state", "Values"_a = available));
    if (truthy(nat_gw_tag)) {
        module_logger().attr("info")(format("NAT gateway tag specified {}", nat_gw_tag));
        // "Name:test" becomes the filter tag:Name with the value "test". The text must contain a
        // colon, as otherwise piece 1 does not exist and an IndexError is raised.
        py::object pieces = nat_gw_tag.attr("split")(":");
        py::object key = pieces[py::int_(0)];
        py::object value = pieces[py::int_(1)];
        filters.append(name_filter(format("tag:{}", key), value));
    }
    return ec2_client.attr("describe_nat_gateways")("Filters"_a = filters)["NatGateways"];
}

bool is_public(py::handle natgw) { return compare(natgw["ConnectivityType"], py::str("public"), Py_EQ); }

py::dict get_natgw_infos(py::object cls, py::object ec2_client, py::object vpc) {
    py::object nat_gws = cls.attr("get_existing_natgws")(ec2_client, py::none(), vpc);
    // A set, so a subnet that holds several public gateways is asked for once.
    py::set subnet_set;
    for (py::handle natgw : nat_gws)
        if (is_public(natgw)) subnet_set.add(natgw["SubnetId"]);
    py::list subnet_ids = builtin("list")(subnet_set);
    if (py::len(subnet_ids) == 0) {
        module_logger().attr("error")(format("  **Error** No available public NAT gateway found in {}", vpc));
        // If this call returns, the code below goes on without a public gateway, and the loop at
        // the end adds nothing to the map.
        exit_may_return(global("sys"), py::int_(1));
    }
    // One request fetches the subnets together; the map by subnet id then gives each gateway its
    // range and zone without another call.
    py::dict subnets;
    py::object answer = ec2_client.attr("describe_subnets")("SubnetIds"_a = subnet_ids);
    for (py::handle subnet : answer["Subnets"])
        subnets[subnet["SubnetId"]] = py::dict("cidr"_a = subnet["CidrBlock"], "az"_a = subnet["AvailabilityZone"]);

    py::object NatGwInfo = global("NatGwInfo");
    py::dict infos;
    py::int_ zero(0);
    for (py::handle natgw : nat_gws) {
        // Private gateways have no public address, so they must be skipped before PublicIp is
        // read.
        if (!is_public(natgw)) continue;
        py::object address = natgw["NatGatewayAddresses"][zero];
        // The constructor takes the public address before the private one.
        py::object record = NatGwInfo(natgw["NatGatewayId"], natgw["SubnetId"], address["PublicIp"], address["PrivateIp"]);
        infos[natgw["NatGatewayId"]] = record;
        py::object subnet = subnets[natgw["SubnetId"]];
        record.attr("subnet_cidr") = subnet["cidr"];
        record.attr("az") = subnet["az"];
    }
    return infos;
}

// ------------------------------------------------------------------ history.json

// A record for a gateway that exists only in the history.
py::object history_record(py::handle entry) {
    // The history gives no private address, so None is passed. A missing key raises here and ends
    // in the error branch of filter_by_history.
    py::object record = global("NatGwInfo")(entry["nat_gw_id"], entry["subnet_id"], entry["eip"], py::none());
    record.attr("subnet_cidr") = entry["subnet_cidr"];
    record.attr("az") = entry["az"];
    return record;
}

// A missing key and a null value both count as having no target.
bool has_target_spoke(py::handle entry) {
    py::str key("target_spoke");
    return contains_item(entry, key) && !py::reinterpret_borrow<py::object>(entry)[key].is_none();
}

py::dict filter_by_history(py::object /*cls*/, py::object args, py::object natGwInfos) {
    py::object logger = module_logger();
    py::str history_json = format("{}/history.json", args.attr("backup_folder"));
    // A history that cannot be opened, parsed or understood is an error, and
    // leaves no gateway: going on without it would use gateways it excludes.
    return try_except(
        [&]() {
            py::object history;
            py::object f = builtin("open")(history_json, "r");
            try {
                // The file holds a list, and only its first element is used. The catch block
                // closes the file when parsing or a lookup fails, then passes the exception on to
                // try_except.
                history = global("json").attr("load")(f)[py::int_(0)]["natgws"];
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();

            // Collects the public addresses whose gateways stay in use; an entry with a
            // target_spoke is represented by its target instead.
            py::list eipList;
            for (py::handle entry : history)
                if (!has_target_spoke(entry)) eipList.append(entry["eip"]);

            py::dict filteredNatGwInfos;
            for (py::handle pair : natGwInfos.attr("items")()) {
                py::object record = pair[py::int_(1)];
                if (contains_item(eipList, record.attr("nat_gw_public_ip"))) filteredNatGwInfos[pair[py::int_(0)]] = record;
            }

            py::dict virtualNatGwInfos;
            for (py::handle entry : history) {
                // Tested before the target, so a virtual entry is recorded with its own values
                // even if it also has a target_spoke.
                if (is_virtual(entry["nat_gw_id"])) {
                    virtualNatGwInfos[entry["nat_gw_id"]] = history_record(entry);
                } else if (has_target_spoke(entry)) {
                    py::object target = py::reinterpret_borrow<py::object>(entry)["target_spoke"];
                    virtualNatGwInfos[target["nat_gw_id"]] = history_record(target);
                }
            }

            // The order matters: Python dicts keep insertion order, and find_natgws must meet a
            // virtual gateway before the real ones to start gathering subnets. For an id in both
            // maps, the live record replaces the one from the history but keeps its early place.
            py::dict result;
            for (auto item : virtualNatGwInfos) result[item.first] = item.second;
            for (auto item : filteredNatGwInfos) result[item.first] = item.second;
            return result;
        },
        [&](py::object) {
            logger.attr("error")("- failed to read natgws from history.json");
            return py::dict();
        });
}

// ------------------------------------------------------------------ discovery

void list_gateway_subnets(py::object logger, py::object gw, py::object subnets) {
    py::object sorted_response = builtin("sorted")(subnets, "key"_a = py::cpp_function([](py::object subnet) {
                                                       return subnet["CidrBlock"];
                                                   }));
    logger.attr("info")(
        format("- {} {} assigned to subnet(s):", gw.attr("nat_gw_id"), gw.attr("nat_gw_public_ip")));
    for (py::handle subnet : sorted_response) {
        // None marks a subnet without a Name tag, for which the line ends after the subnet id.
        py::object name = py::none();
        // EC2 can leave out the Tags key for an untagged subnet, so it is tested before it is
        // read.
        if (contains_item(subnet, py::str("Tags"))) {
            for (py::handle tag : subnet["Tags"]) {
                if (compare(tag["Key"], py::str("Name"), Py_EQ)) {
                    name = tag["Value"];
                    break;
                }
            }
        }
        py::str line = format("  {} {} {}", subnet["CidrBlock"], subnet["AvailabilityZone"], subnet["SubnetId"]);
        if (!name.is_none()) line = format("{} {}", line, name);
        logger.attr("info")(line);
    }
}

// Sets the three fields together, so that the gateway address always belongs to the range stored
// beside it.
void set_private_subnet(py::object gw, py::object cidr, py::object subnet_id) {
    gw.attr("private_subnet_cidr") = cidr;
    gw.attr("private_subnet_id") = subnet_id;
    gw.attr("private_subnet_gw_ip") = first_host(cidr);
}

void log_no_subnet_in_az(py::object logger, py::object gw) {
    logger.attr("error")(format("  **Error** cannot find a private subnet that points to NAT gw {} in the same AZ {}",
                                gw.attr("nat_gw_id"), gw.attr("az")));
}

void upload(py::object s3_client, py::object bucket, py::object relative_path) {
    global("S3BackupCmd")(s3_client, ".", bucket, relative_path).attr("uploadAFile")();
}

void find_natgws(py::object cls, py::object args, py::object ec2_client, py::object s3_client) {
    py::object logger = module_logger();
    bool info = truthy(args.attr("info"));
    py::object natGwInfos = cls.attr("get_natgw_infos")(ec2_client, args.attr("vpc"));

    // Information mode lists what EC2 reports, so the history is neither read nor applied. Without
    // a history file the gateways also stay as they were found.
    if (!info) {
        py::str history_json = format("{}/history.json", args.attr("backup_folder"));
        if (truthy(global("os").attr("path").attr("exists")(history_json))) {
            logger.attr("info")(format("- found {}", history_json));
            // Called through cls, as the lookup above is, so an override in a subclass or a
            // patched method is used.
            natGwInfos = cls.attr("filterByNatgwInHistory")(args, natGwInfos);
        }
    }

    // Nothing is taken from the return value: the loop below reads the result from each record's
    // private_subnets.
    global("commaws").attr("get_private_subnets")("ec2_client"_a = ec2_client, "args"_a = args,
                                                  "gwInfos"_a = natGwInfos, "route_target"_a = "NatGatewayId");

    // Maps a zone to the subnets found behind real gateways, for instance "us-east-1a" to a list
    // of {"subnet_cidr", "subnet_id"} entries. It is filled only for the sake of virtual gateways.
    py::dict az_2_subnet_map;
    bool virtual_found = false;
    for (py::handle x : natGwInfos) {
        py::object gw = natGwInfos[x];
        // Virtual gateways wait for the second pass, because the zone map is not complete until
        // the real ones have been visited.
        if (is_virtual(gw.attr("nat_gw_id"))) {
            virtual_found = true;
            continue;
        }
        py::object private_subnets = gw.attr("private_subnets");
        // Must come before the request below, which would otherwise be sent with an empty id list.
        // The gateway is logged and keeps its empty private fields.
        if (py::len(private_subnets) == 0) {
            if (info)
                logger.attr("info")(format("- No private subnet points to NAT gw {} {}", gw.attr("nat_gw_id"),
                                           gw.attr("nat_gw_public_ip")));
            else
                logger.attr("error")(
                    format("  **Error** cannot find a private subnet that points to NAT gw {}", gw.attr("nat_gw_id")));
            continue;
        }
        py::object subnets = ec2_client.attr("describe_subnets")("SubnetIds"_a = private_subnets)["Subnets"];
        if (info) {
            list_gateway_subnets(logger, gw, subnets);
            continue;
        }
        // Gathers subnets from all zones, not just the gateway's own, since a virtual gateway may
        // be in another one.
        if (virtual_found) {
            for (py::handle subnet : subnets) {
                py::object az = subnet["AvailabilityZone"];
                if (!contains_item(az_2_subnet_map, az)) az_2_subnet_map[az] = py::list();
                az_2_subnet_map[az].attr("append")(
                    py::dict("subnet_cidr"_a = subnet["CidrBlock"], "subnet_id"_a = subnet["SubnetId"]));
            }
        }
        // The first subnet in the gateway's own zone wins, in the order of EC2's answer; subnets
        // in other zones are passed over.
        for (py::handle subnet : subnets) {
            if (compare(subnet["AvailabilityZone"], gw.attr("az"), Py_EQ)) {
                set_private_subnet(gw, subnet["CidrBlock"], subnet["SubnetId"]);
                break;
            }
        }
        // Still empty when no subnet matched the zone. This is logged as an error, but the record
        // stays in the config.
        if (py::len(gw.attr("private_subnet_id")) == 0) log_no_subnet_in_az(logger, gw);
    }

    // The listing ends the run with status 0, so no config is written unless this call returns.
    if (info) exit_may_return(global("sys"), py::int_(0));

    if (virtual_found) {
        for (py::handle x : natGwInfos) {
            py::object gw = natGwInfos[x];
            if (!is_virtual(gw.attr("nat_gw_id"))) continue;
            py::object az = gw.attr("az");
            if (contains_item(az_2_subnet_map, az)) {
                // A list in the map is never empty, as it is created just before its first append.
                // Taking the first entry does not remove it, so virtual gateways in the same zone
                // share one subnet.
                py::object chosen = az_2_subnet_map[az][py::int_(0)];
                set_private_subnet(gw, chosen["subnet_cidr"], chosen["subnet_id"]);
            } else {
                log_no_subnet_in_az(logger, gw);
            }
        }
    }

    py::list test_config;
    // Writes the records in map order, virtual ones first, including those left without a private
    // subnet.
    for (py::handle x : natGwInfos) test_config.append(natGwInfos[x].attr("toDict")());
    py::object text = global("json").attr("dumps")(test_config, "indent"_a = 2);
    logger.attr("info")("test.config:");
    logger.attr("info")(text);
    write_text_file(global("os"), global("Globals").attr("TEST_CONFIG"), {text, py::str("\n")},
                    AtName::open_for_writing);

    py::object bucket = args.attr("s3_bucket");
    // Without a bucket the config stays local and neither file is uploaded.
    if (truthy(bucket)) {
        py::object folder = args.attr("backup_folder");
        upload(s3_client, bucket, format("{}/{}", folder, args.attr("output_test_config")));
        upload(s3_client, bucket, format("{}/log/ulvena_testlibs.log", folder));
    }
}

}  // namespace

PYBIND11_MODULE(nat, m) {
    py::options options;
    options.disable_function_signatures();

    // These attributes are the names that global() looks up, so removing or renaming one makes the
    // methods that use it fail when called, not at import.
    m.attr("sys") = py::module_::import("sys");
    m.attr("json") = py::module_::import("json");
    m.attr("IPNetwork") = attr("netaddr", "IPNetwork");
    m.attr("Globals") = attr("ulvena_testlibs.bin.core.Globals", "Globals");
    m.attr("S3BackupCmd") = attr("ulvena_testlibs.bin.lib.s3", "S3BackupCmd");
    m.attr("commaws") = attr("ulvena_testlibs.bin.lib.routeclaim", "CommonAws");
    m.attr("logging") = py::module_::import("logging");
    m.attr("os") = py::module_::import("os");

    // Static, so the pointers that c_str() hands to py::doc stay valid after the import has
    // finished.
    static const std::string init_doc =
        text_signature_doc("__init__(self, nat_gw_id, subnet_id, public_ip, private_ip)");
    static const std::string dict_doc = text_signature_doc("toDict(self)");
    static const std::string existing_doc =
        text_signature_doc("get_existing_natgws(cls, ec2_client, nat_gw_tag, vpc)", kExistingDoc);
    static const std::string infos_doc = text_signature_doc("get_natgw_infos(cls, ec2_client, vpc)", kInfosDoc);
    static const std::string history_doc = text_signature_doc("filterByNatgwInHistory(cls, args, natGwInfos)");
    static const std::string find_doc = text_signature_doc("findNatGws(cls, args, ec2_client, s3_client)");

    py::object info_cls = make_plain_class(kModule, "NatGwInfo");
    def_init(info_cls, &natgw_init, py::arg("nat_gw_id"), py::arg("subnet_id"), py::arg("public_ip"),
             py::arg("private_ip"), py::doc(init_doc.c_str()));
    def_method(info_cls, "toDict", &natgw_to_dict, py::doc(dict_doc.c_str()));
    m.attr("NatGwInfo") = info_cls;

    py::object cls = make_plain_class(kModule, "Nat");
    // Registered as class methods, so Python passes the class itself as the first argument and
    // callers need no Nat instance.
    def_classmethod(cls, "get_existing_natgws", &get_existing_natgws, py::arg("cls"), py::arg("ec2_client"),
                    py::arg("nat_gw_tag"), py::arg("vpc"), py::doc(existing_doc.c_str()));
    def_classmethod(cls, "get_natgw_infos", &get_natgw_infos, py::arg("cls"), py::arg("ec2_client"), py::arg("vpc"),
                    py::doc(infos_doc.c_str()));
    // The Python names of this method and the next differ from the C++ ones; find_natgws looks
    // this one up by its Python name.
    def_classmethod(cls, "filterByNatgwInHistory", &filter_by_history, py::arg("cls"), py::arg("args"),
                    py::arg("natGwInfos"), py::doc(history_doc.c_str()));
    def_classmethod(cls, "findNatGws", &find_natgws, py::arg("cls"), py::arg("args"), py::arg("ec2_client"),
                    py::arg("s3_client"), py::doc(find_doc.c_str()));
    m.attr("Nat") = cls;
}
