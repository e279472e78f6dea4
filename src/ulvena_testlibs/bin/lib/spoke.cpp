// Spoke: the record of one spoke gateway, the controller lookups that build
// such records, and the two discoveries (classic spoke with its HA peer,
// horizontally scaled spoke) that find the private subnets routed through the
// gateways and write them as the test config.
//
// Every name the methods use (logging, json, traceback, IPNetwork,
// _send_ulvena_api, commaws, Globals and Spoke itself) is looked up in the
// module's namespace when a call needs it, so a patched attribute is seen at
// once.
#include "pyglue.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

// This one string is the module global() reads from, the logger's name and the module name given
// to make_plain_class, so it has to match the path the extension is imported under.
const char *kModule = "ulvena_testlibs.bin.lib.spoke";

// Only names that the module init below has set can be asked for here; a new global("...") call
// needs a matching m.attr line there.
py::object global(const char *name) { return loaded_module(kModule).attr(name); }

py::object module_logger() { return global("logging").attr("getLogger")(kModule); }

// An address field the controller may also give as null: both count as "none".
bool empty_text(py::handle value) { return value.is_none() || py::len(value) == 0; }

// Builds the list-of-dicts shape that boto3 expects for Filters: one_filter("vpc-id", "vpc-1")
// gives [{"Name": "vpc-id", "Values": ["vpc-1"]}].
py::list one_filter(const char *name, py::object value) {
    py::list values;
    values.append(value);
    py::list filters;
    filters.append(py::dict("Name"_a = name, "Values"_a = values));
    return filters;
}

// ------------------------------------------------------------------ the record

void spoke_init(py::object self) {
    // The text fields start as empty strings rather than unset, so isDefined, checkStatus and
    // toDict can read a record that was filled only in part, as happens with an HA peer.
    self.attr("transit_name") = "";
    self.attr("gw_private_ip") = "";
    self.attr("gw_name") = "";
    self.attr("gw_public_ip") = "";
    self.attr("gw_subnet") = "";
    self.attr("gw_subnet_cidr") = "";
    // Each record needs a list of its own, because the classic discovery appends to it in place; a
    // shared list would mix the subnets of different gateways.
    self.attr("private_subnets") = py::list();
    self.attr("first_private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
}

// Either field alone is enough: a record with a transit name but no private address still counts
// as defined.
bool is_defined(py::object self) {
    if (!empty_text(self.attr("gw_private_ip"))) return true;
    return !empty_text(self.attr("transit_name"));
}

// Only logs; the record is not changed and nothing is returned. The private address is tested
// first, so a record lacking both fields is reported as an error and not as an unattached spoke.
void check_status(py::object self) {
    py::object logger = module_logger();
    if (empty_text(self.attr("gw_private_ip"))) {
        logger.attr("error")(format("  **Error** spoke {} private_ip not found", self.attr("gw_name")));
    } else if (empty_text(self.attr("transit_name"))) {
        logger.attr("info")(format("  spoke {} is not attached to a transit", self.attr("gw_name")));
    } else {
        logger.attr("info")(format("  found {}", self.attr("transit_name")));
    }
}

// Two steps must come first: private_subnets needs at least one entry, or the index below raises
// IndexError, and the CIDR and gateway address must have been filled in. write_records does both
// before it calls this. Note that the field gw_subnet is written under the key gw_subnet_id.
py::dict to_dict(py::object self) {
    py::dict record;
    record["gw_name"] = self.attr("gw_name");
    record["gw_private_ip"] = self.attr("gw_private_ip");
    record["gw_subnet_id"] = self.attr("gw_subnet");
    record["gw_subnet_cidr"] = self.attr("gw_subnet_cidr");
    record["private_subnet_id"] = self.attr("private_subnets")[py::int_(0)];
    record["private_subnet_cidr"] = self.attr("first_private_subnet_cidr");
    record["private_subnet_gw_ip"] = self.attr("private_subnet_gw_ip");
    return record;
}

// ------------------------------------------------------------------ controller lookups

py::object list_gateway_info(py::object /*cls*/, py::object api_endpoint_url, py::object CID,
                             py::object vpc_access_account_name, py::object wkv_gw_only, py::object gw_name,
                             py::object keyword_for_log) {
    py::dict payload;
    payload["action"] = "list_vpcs_summary";
    payload["CID"] = CID;
    payload["account_name"] = vpc_access_account_name;
    payload["wkv_gw_only"] = wkv_gw_only;
    // The HTTP library leaves a None parameter out of the query.
    payload["gateway_name"] = gw_name;
    // The response object is handed back unread; gateway_entries does the JSON decoding and checks
    // the controller's verdict.
    return global("_send_ulvena_api")("api_endpoint_url"_a = api_endpoint_url, "request_method"_a = "GET",
                                      "payload"_a = payload, "keyword_for_log"_a = keyword_for_log,
                                      "indent"_a = "    ");
}

// Asks the controller for the gateways named `spoke_gw_name`; gives the
// answer's "results" as they stand (a null one fails the caller's walk), or
// an empty handle after logging the controller's refusal.
py::object gateway_entries(py::object cls, py::object logger, py::object api_endpoint_url, py::object CID,
                           py::object spoke_gw_name) {
    // Called through cls, so a subclass or a patched list_gateway_info takes effect.
    // keyword_for_log is not passed and keeps its registered default.
    py::object response = cls.attr("list_gateway_info")("api_endpoint_url"_a = api_endpoint_url, "CID"_a = CID,
                                                        "vpc_access_account_name"_a = "", "wkv_gw_only"_a = "no",
                                                        "gw_name"_a = spoke_gw_name);
    py::object answer = response.attr("json")();
    // This is Python equality with False, so 0 counts as a refusal too, while a null "return" does
    // not. An answer without the key raises, and the caller's try_except turns that into a logged
    // failure.
    if (compare(answer["return"], py::bool_(false), Py_EQ)) {
        logger.attr("error")(
            format("  **Error** Failed to get gateway info from controller. {}", answer["reason"]));
        // An empty handle is not the same as Python's None: callers test it with !results, whereas
        // None would pass that test and then fail when iterated.
        return py::object();
    }
    return answer["results"];
}

void log_lookup_failure(py::object logger, py::object spoke_gw_name, py::object exc) {
    logger.attr("error")(
        format("  **Error** Failed to receive transit gateway info for spoke {}. {}", spoke_gw_name, exc));
}

// Works in two stages: first it copies the matching entries into plain dicts, then it builds
// records from the first match only. The returned list is empty on a refusal, an error or no
// match, holds one record for a gateway without HA details, and two when a peer is described.
py::list get_spoke_info(py::object cls, py::object api_endpoint_url, py::object CID, py::object spoke_gw_name) {
    py::object logger = module_logger();
    py::list searchResult;
    // Only the lookup and the copying are guarded. An exception raised later, while the records
    // are built, goes on to the caller.
    bool answered = try_except(
        [&]() {
            py::object results = gateway_entries(cls, logger, api_endpoint_url, CID, spoke_gw_name);
            if (!results) return false;
            for (py::handle entry : results) {
                // The name must match exactly, so an entry for "spoke1-hagw" is not taken when
                // "spoke1" was asked for.
                if (!compare(entry["gw_name"], spoke_gw_name, Py_EQ)) continue;
                py::dict match;
                match["gw_name"] = entry["gw_name"];
                match["gw_private_ip"] = entry["private_ip"];
                match["transit_gw_name"] = entry["transit_gw_name"];
                // A missing key is stored as None, which leaves a single "no peer" form to test
                // for below.
                match["hagw_details"] = contains_item(entry, py::str("hagw_details")) ? py::object(entry["hagw_details"])
                                                                                 : py::object(py::none());
                match["gw_public_ip"] = entry["public_ip"];
                match["gw_subnet_cidr"] = entry["public_subnet"];
                match["gw_subnet"] = entry["gw_subnet_id"];
                searchResult.append(match);
            }
            return true;
        },
        [&](py::object exc) {
            log_lookup_failure(logger, spoke_gw_name, exc);
            return false;
        });
    py::list spokes;
    if (!answered || py::len(searchResult) == 0) return spokes;

    py::object Spoke = global("Spoke");
    // Further entries with the same name are ignored here, whereas getHsSpokeInfo keeps them.
    py::object first = searchResult[0];
    py::object gw = Spoke();
    gw.attr("gw_private_ip") = first["gw_private_ip"];
    gw.attr("transit_name") = first["transit_gw_name"];
    gw.attr("gw_name") = first["gw_name"];
    gw.attr("gw_public_ip") = first["gw_public_ip"];
    gw.attr("gw_subnet") = first["gw_subnet"];
    gw.attr("gw_subnet_cidr") = first["gw_subnet_cidr"];
    // Must follow the assignments above, since the status line is chosen from gw_private_ip and
    // transit_name.
    gw.attr("checkStatus")();
    spokes.append(gw);

    py::object ha = first["hagw_details"];
    // Only None means "no peer". An empty dict still adds a second record, with its text fields
    // left blank.
    if (!ha.is_none()) {
        py::object peer = Spoke();
        if (contains_item(ha, py::str("private_ip"))) {
            peer.attr("gw_private_ip") = ha["private_ip"];
            // The peer's transit name comes from the primary's entry, not from the HA details, and
            // is set only when the peer has a private address.
            peer.attr("transit_name") = first["transit_gw_name"];
        }
        if (contains_item(ha, py::str("gw_name"))) peer.attr("gw_name") = ha["gw_name"];
        if (contains_item(ha, py::str("public_ip"))) peer.attr("gw_public_ip") = ha["public_ip"];
        // gw_subnet and gw_subnet_cidr are not filled for a peer built this way; they stay empty
        // strings.
        peer.attr("checkStatus")();
        spokes.append(peer);
    }
    return spokes;
}

// Turns one controller entry into a record, for primary and HA gateways alike. Only
// transit_gw_name may be absent, which leaves the empty default and is logged as "not attached";
// any other missing key raises, and getHsSpokeInfo catches that.
py::object create_spoke(py::object /*cls*/, py::object info) {
    py::object gw = global("Spoke")();
    gw.attr("gw_private_ip") = info["private_ip"];
    if (contains_item(info, py::str("transit_gw_name"))) gw.attr("transit_name") = info["transit_gw_name"];
    gw.attr("gw_name") = info["gw_name"];
    gw.attr("gw_public_ip") = info["public_ip"];
    gw.attr("gw_subnet") = info["gw_subnet_id"];
    gw.attr("gw_subnet_cidr") = info["public_subnet"];
    gw.attr("checkStatus")();
    return gw;
}

// Unlike getSpokeInfo, this keeps each matching entry and builds the records inside the guarded
// part. The order is the controller's, with each gateway followed by its HA gateways: one entry
// whose hagw_details_list has two items gives three records.
py::list get_hs_spoke_info(py::object cls, py::object api_endpoint_url, py::object CID, py::object spoke_gw_name) {
    py::object logger = module_logger();
    return try_except(
        [&]() {
            py::list spokes;
            py::object results = gateway_entries(cls, logger, api_endpoint_url, CID, spoke_gw_name);
            // A refusal was already logged by gateway_entries, so the empty list goes back without
            // a second message.
            if (!results) return spokes;
            py::object create = cls.attr("createSpoke");
            for (py::handle entry : results) {
                if (!compare(entry["gw_name"], spoke_gw_name, Py_EQ)) continue;
                spokes.append(create(entry));
                // Both keys must be present, but only the list is read; its items need the same
                // keys as a top-level entry because they go through the same createSpoke.
                if (contains_item(entry, py::str("hagw_details")) && contains_item(entry, py::str("hagw_details_list"))) {
                    for (py::handle more : entry["hagw_details_list"]) spokes.append(create(more));
                }
            }
            return spokes;
        },
        [&](py::object exc) {
            log_lookup_failure(logger, spoke_gw_name, exc);
            global("traceback").attr("print_exception")(exc);
            // Records built before the failure are dropped, so a caller gets the full set or an
            // empty list and not a partial one.
            return py::list();
        });
}

// ------------------------------------------------------------------ discovery

// Network interface id -> record, keyed by the interface that carries each
// gateway's public address.  Gives None after logging a gateway whose address
// no interface carries.
py::object interfaces_of(py::object logger, py::object ec2_client, py::handle spokes) {
    // Insertion order matters: a Python dict keeps it, so the order of the spokes becomes the
    // order of the log lines and of the records in the test config.
    py::dict spoke_enis;
    for (py::handle gw : spokes) {
        // One query per gateway, so the answer can be tied to its record without comparing
        // addresses afterwards.
        py::object answer = ec2_client.attr("describe_network_interfaces")(
            "Filters"_a = one_filter("addresses.association.public-ip", gw.attr("gw_public_ip")));
        py::object enis = answer["NetworkInterfaces"];
        if (py::len(enis) == 0) {
            logger.attr("error")(format("  **Error** no network interface has the public IP {} of spoke {}",
                                        gw.attr("gw_public_ip"), gw.attr("gw_name")));
            // The first gateway without an interface ends the whole search. Both discoveries
            // return on None, before they read any routes or write the config.
            return py::none();
        }
        // Two records on the same interface share one key: the later record replaces the earlier
        // one but keeps its place in the order. In the classic discovery, a peer known from
        // hagw_details and found again by its own name merges this way when both carry the same
        // public address, and the later record has the subnet fields filled.
        spoke_enis[enis[py::int_(0)]["NetworkInterfaceId"]] = gw;
    }
    return std::move(spoke_enis);
}

// Per gateway, its subnets with zone, id, CIDR and Name tag.
void list_subnets(py::object logger, py::object ec2_client, py::dict spoke_enis, bool distinct) {
    // Read-only towards the records: removing repeats builds a new list and leaves private_subnets
    // as it was.
    for (auto item : spoke_enis) {
        // Iterating the dict yields borrowed handles, so this takes a reference of its own.
        py::object gw = py::reinterpret_borrow<py::object>(item.second);
        // Logged before the empty check, so a gateway without private subnets still shows up in
        // the listing.
        logger.attr("info")(format("- {} {} assigned to subnet(s):", gw.attr("gw_name"), item.first));
        // When repeats are dropped, dict.fromkeys keeps the first-seen order: [a, b, a] becomes
        // [a, b].
        py::object subnet_ids = gw.attr("private_subnets");
        // An empty id list would give describe_subnets nothing to narrow the query by, so the call
        // is skipped.
        if (py::len(subnet_ids) == 0) continue;
        // A classic spoke's list repeats a subnet once per route to the gateway.
        if (distinct) subnet_ids = builtin("list")(builtin("dict").attr("fromkeys")(subnet_ids));
        py::object answer = ec2_client.attr("describe_subnets")("SubnetIds"_a = subnet_ids);
        for (py::handle subnet : answer["Subnets"]) {
            py::list names;
            if (contains_item(subnet, py::str("Tags"))) {
                for (py::handle tag : subnet["Tags"])
                    if (compare(tag["Key"], py::str("Name"), Py_EQ)) names.append(tag["Value"]);
            }
            py::str line = format("  {} {} {}", subnet["AvailabilityZone"], subnet["SubnetId"], subnet["CidrBlock"]);
            if (py::len(names) > 0) line = format("{} {}", line, names[0]);
            logger.attr("info")(line);
        }
    }
}

// The test config: one record per gateway from its first private subnet,
// logged, then written to Globals.TEST_CONFIG.  A gateway without private
// subnet is logged and nothing is written.
void write_records(py::object logger, py::object ec2_client, py::dict spoke_enis) {
    // Records are collected for all gateways before anything is written, so an early return or an
    // exception in the loop leaves an existing config file untouched.
    py::list test_config;
    for (auto item : spoke_enis) {
        py::object gw = py::reinterpret_borrow<py::object>(item.second);
        py::object subnets = gw.attr("private_subnets");
        // This check also protects the index 0 used below and the one in toDict.
        if (py::len(subnets) == 0) {
            logger.attr("error")(format("  **Error** no route table of the VPC routes to spoke {} ({})",
                                        gw.attr("gw_name"), item.first));
            return;
        }
        py::list first;
        // Only the first subnet is asked about, so the first item of the answer is that subnet.
        // Repeated ids further down the list make no difference here.
        first.append(subnets[py::int_(0)]);
        py::object answer = ec2_client.attr("describe_subnets")("SubnetIds"_a = first);
        py::object cidr = answer["Subnets"][py::int_(0)]["CidrBlock"];
        gw.attr("first_private_subnet_cidr") = cidr;
        gw.attr("private_subnet_gw_ip") = py::str(global("IPNetwork")(cidr)[py::int_(1)]);
        test_config.append(gw.attr("toDict")());
    }
    py::object text = global("json").attr("dumps")(test_config, "indent"_a = 2);
    logger.attr("info")("test.config:");
    logger.attr("info")(text);
    // The file gets the same text that was just logged, plus a closing newline.
    write_text_file(py::module_::import("os"), global("Globals").attr("TEST_CONFIG"), {text, py::str("\n")},
                    AtName::open_for_writing);
}

// A discovery that fails half-way fails the run, with the reason in the log.
void log_discovery_failure(py::object logger, py::object spoke_gw_name, py::object exc) {
    // Passing the exception object as exc_info makes the logging module add its traceback to the
    // message.
    logger.attr("error")(format("  **Error** Failed to find the subnets of spoke {}. {}", spoke_gw_name, exc),
                         "exc_info"_a = exc);
}

// An args object without an info attribute counts as "not info only". findHsSpokes does not use
// this helper and reads args.info directly.
bool info_only(py::object args) { return truthy(builtin("getattr")(args, "info", false)); }

// Control runs from gateway records to their network interfaces, then to the VPC's route tables: a
// table with a route to a gateway's interface contributes its associated subnets to that gateway.
// The result is either listed or written as the test config. An exception anywhere on the way is
// logged and not passed on.
void find_classic_spokes(py::object /*cls*/, py::object args, py::object ec2_client, py::object controller_api_url,
                         py::object CID, py::object spoke_gw_name) {
    py::object logger = module_logger();
    try_except(
        [&]() {
            py::object Spoke = global("Spoke");
            py::list spokes;
            for (py::handle gw : Spoke.attr("getSpokeInfo")("api_endpoint_url"_a = controller_api_url, "CID"_a = CID,
                                                            "spoke_gw_name"_a = spoke_gw_name))
                spokes.append(gw);
            // getSpokeInfo matches names exactly, so the peer needs a lookup of its own: for
            // "spoke1" this asks for "spoke1-hagw". Its records go after those of the first
            // lookup, which lets them win in interfaces_of.
            py::str peer_name = format("{}-hagw", spoke_gw_name);
            for (py::handle gw : Spoke.attr("getSpokeInfo")("api_endpoint_url"_a = controller_api_url, "CID"_a = CID,
                                                            "spoke_gw_name"_a = peer_name))
                spokes.append(gw);

            py::object found = interfaces_of(logger, ec2_client, spokes);
            if (found.is_none()) return;
            py::dict spoke_enis = found;

            // The search is limited to the VPC in args.vpc; subnets of other VPCs are not
            // considered.
            py::object tables = ec2_client.attr("describe_route_tables")("Filters"_a = one_filter("vpc-id", args.attr("vpc")));
            py::str eni_key("NetworkInterfaceId");
            py::str subnet_key("SubnetId");
            for (py::handle table : tables["RouteTables"]) {
                for (py::handle route : table["Routes"]) {
                    // Routes to other kinds of target, such as an internet gateway, carry no
                    // NetworkInterfaceId, so the key is tested before it is read. Interfaces that
                    // belong to none of the gateways are skipped as well.
                    if (!contains_item(route, eni_key) || !contains_item(spoke_enis, route[eni_key])) continue;
                    // This is the record's own list and not a copy, so the appends below are what
                    // list_subnets and write_records see later.
                    py::object subnets = spoke_enis[route[eni_key]].attr("private_subnets");
                    // The association that marks a VPC's main route table has no SubnetId and is
                    // passed over. Two routes to one gateway in a table with three subnets append
                    // six ids.
                    for (py::handle assoc : table["Associations"])
                        if (contains_item(assoc, subnet_key)) subnets.attr("append")(assoc[subnet_key]);
                }
            }

            // Info mode stops after the listing, and the test config is not written.
            if (info_only(args)) {
                list_subnets(logger, ec2_client, spoke_enis, true);
                return;
            }
            write_records(logger, ec2_client, spoke_enis);
        },
        [&](py::object exc) { log_discovery_failure(logger, spoke_gw_name, exc); });
}

// Follows the same path as the classic discovery, but one lookup yields all the gateways and the
// route search is left to commaws.
void find_hs_spokes(py::object /*cls*/, py::object args, py::object ec2_client, py::object controller_api_url,
                    py::object CID, py::object spoke_gw_name) {
    py::object logger = module_logger();
    logger.attr("info")(format("- find spoke gateway {} info", spoke_gw_name));
    try_except(
        [&]() {
            py::object spokes = global("Spoke").attr("getHsSpokeInfo")(
                "api_endpoint_url"_a = controller_api_url, "CID"_a = CID, "spoke_gw_name"_a = spoke_gw_name);
            py::object found = interfaces_of(logger, ec2_client, spokes);
            if (found.is_none()) return;
            py::dict spoke_enis = found;
            // The return value is not used. The steps below read private_subnets from the records
            // in spoke_enis, so they depend on what this call leaves there.
            global("commaws").attr("get_private_subnets")("ec2_client"_a = ec2_client, "args"_a = args,
                                                          "gwInfos"_a = spoke_enis,
                                                          "route_target"_a = "NetworkInterfaceId");
            // The listing is logged in both modes here, while the classic discovery logs it only
            // in info mode.
            list_subnets(logger, ec2_client, spoke_enis, false);
            // The attribute must exist: without it the read raises, the failure is logged and no
            // config is written.
            if (truthy(args.attr("info"))) return;
            write_records(logger, ec2_client, spoke_enis);
        },
        [&](py::object exc) { log_discovery_failure(logger, spoke_gw_name, exc); });
}

}  // namespace

PYBIND11_MODULE(spoke, m) {
    // Turns off pybind11's generated signature lines, leaving the docstrings built below as the
    // only source of signature text.
    py::options options;
    options.disable_function_signatures();

    // These attributes are what global() finds at call time, so their names have to stay in step
    // with the strings used above. An import that fails here makes the import of this module fail.
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("json") = py::module_::import("json");
    m.attr("IPNetwork") = attr("netaddr", "IPNetwork");
    m.attr("_send_ulvena_api") = attr("ulvena_testlibs.bin.lib.apicourier", "_send_ulvena_api");
    m.attr("commaws") = attr("ulvena_testlibs.bin.lib.routeclaim", "CommonAws");
    m.attr("Globals") = attr("ulvena_testlibs.bin.core.Globals", "Globals");
    m.attr("logging") = py::module_::import("logging");

    // py::doc keeps only a pointer to the text, so the strings must stay alive while the methods
    // are registered; static storage ensures that.
    static const std::string init_doc = text_signature_doc("__init__(self)");
    static const std::string defined_doc = text_signature_doc("isDefined(self)");
    static const std::string status_doc = text_signature_doc("checkStatus(self)");
    static const std::string dict_doc = text_signature_doc("toDict(self)");
    static const std::string list_doc =
        text_signature_doc("list_gateway_info(cls, api_endpoint_url='', CID='', vpc_access_account_name='', "
                           "wkv_gw_only='no', gw_name=None, keyword_for_log='ulv-migration-function---')");
    static const std::string info_doc =
        text_signature_doc("getSpokeInfo(cls, api_endpoint_url='', CID='', spoke_gw_name='')");
    static const std::string create_doc = text_signature_doc("createSpoke(cls, info)");
    static const std::string hs_info_doc =
        text_signature_doc("getHsSpokeInfo(cls, api_endpoint_url='', CID='', spoke_gw_name='')");
    static const std::string classic_doc =
        text_signature_doc("findClassicSpokes(cls, args, ec2_client, controller_api_url, CID, spoke_gw_name)");
    static const std::string hs_doc =
        text_signature_doc("findHsSpokes(cls, args, ec2_client, controller_api_url, CID, spoke_gw_name)");

    py::object cls = make_plain_class(kModule, "Spoke");
    def_init(cls, &spoke_init, py::doc(init_doc.c_str()));
    def_method(cls, "isDefined", &is_defined, py::doc(defined_doc.c_str()));
    def_method(cls, "checkStatus", &check_status, py::doc(status_doc.c_str()));
    def_method(cls, "toDict", &to_dict, py::doc(dict_doc.c_str()));
    // The defaults appear twice, here and in the signature text above. Change both together, or
    // the documented signature will differ from the real one.
    def_classmethod(cls, "list_gateway_info", &list_gateway_info, py::arg("cls"), py::arg("api_endpoint_url") = "",
                    py::arg("CID") = "", py::arg("vpc_access_account_name") = "", py::arg("wkv_gw_only") = "no",
                    py::arg("gw_name") = py::none(), py::arg("keyword_for_log") = "ulv-migration-function---",
                    py::doc(list_doc.c_str()));
    def_classmethod(cls, "getSpokeInfo", &get_spoke_info, py::arg("cls"), py::arg("api_endpoint_url") = "",
                    py::arg("CID") = "", py::arg("spoke_gw_name") = "", py::doc(info_doc.c_str()));
    def_classmethod(cls, "createSpoke", &create_spoke, py::arg("cls"), py::arg("info"), py::doc(create_doc.c_str()));
    def_classmethod(cls, "getHsSpokeInfo", &get_hs_spoke_info, py::arg("cls"), py::arg("api_endpoint_url") = "",
                    py::arg("CID") = "", py::arg("spoke_gw_name") = "", py::doc(hs_info_doc.c_str()));
    def_classmethod(cls, "findClassicSpokes", &find_classic_spokes, py::arg("cls"), py::arg("args"),
                    py::arg("ec2_client"), py::arg("controller_api_url"), py::arg("CID"), py::arg("spoke_gw_name"),
                    py::doc(classic_doc.c_str()));
    def_classmethod(cls, "findHsSpokes", &find_hs_spokes, py::arg("cls"), py::arg("args"), py::arg("ec2_client"),
                    py::arg("controller_api_url"), py::arg("CID"), py::arg("spoke_gw_name"),
                    py::doc(hs_doc.c_str()));
    // global("Spoke") depends on this attribute: the lookups use it to create records and the
    // discoveries to reach the lookups.
    m.attr("Spoke") = cls;
}
