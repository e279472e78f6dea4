// main: the benchlaunch command line, and the run around deploy or revert.
#include "engine.hpp"

namespace benchlaunch {
namespace engine {

namespace {

struct Option {
    const char *name;
    bool flag;
    const char *default_value;  // nullptr: None
    bool required;
    const char *help;
};

// In the order of the help output.
const Option kOptions[] = {
    {"--revert", true, nullptr, false, "revert the operation"},
    {"--dry_run", true, nullptr, false, "Dry run deploy test ec2 logic and show what will be done"},
    {"--account", false, nullptr, false, "account"},
    {"--region", false, nullptr, false, "region"},
    {"--private_subnet_id", false, nullptr, false, "private subnet ID"},
    {"--key_name", false, nullptr, false, "key name"},
    {"--s3_bucket", false, nullptr, false, "s3 bucket name"},
    {"--assume_role", false, nullptr, false, "Specify the role used to deploy EC2 in the account"},
    {"--profile", false, nullptr, false, "Specify the AWS Credentials profile used to deploy EC2 in the account"},
    {"--ec2_role", false, nullptr, false, "Specify the role to assign to the EC2"},
    {"--test_config", false, nullptr, true, "specify input test config file"},
    {"--output_test_config", false, nullptr, false, "specify output test config file"},
    {"--tag_resource", false, nullptr, false, "tag created resources, e.g., sg, vm"},
    {"--instance_type", false, "t3.micro", false, "instance type, default to t3.micro"},
    {"--image", false, "al2023-ami-2023*", false, "VM image name, default to al2023-ami-2023*"},
    {"--workflow_account_role", false, nullptr, false,
     "specify workflow account <role>,<number>,<region> where account number and region are optional"},
    {"--backup_folder", false, nullptr, true, "specify a local folder for storing the VPC specific key-pair"},
    {"--eip", true, nullptr, false, "Use EIP"},
};

py::object parse_options() {
    // An option is taken by any abbreviation that names it alone, as argparse
    // does; an ambiguous one is argparse's usage error.  No option here holds
    // a secret, so the command banner shows every word as typed.
    py::object parser = mod("argparse").attr("ArgumentParser")("description"_a = "Deploy test EC2 in test subnets");
    for (const Option &o : kOptions) {
        py::dict kw;
        kw["help"] = o.help;
        if (o.flag) kw["action"] = "store_true";
        if (o.default_value) kw["default"] = o.default_value;
        if (o.required) kw["required"] = true;
        parser.attr("add_argument")(o.name, **kw);
    }
    return parser.attr("parse_args")();
}

// A session from start_aws_session; the text it gives back in place of a
// session when it fails ends the run.
py::object checked_session(py::object session) {
    if (py::isinstance<py::str>(session)) exit_always(1);
    return session;
}

// True only when the bucket answers that it holds no object under `key`: an
// S3 error of any other kind (access, network, a missing bucket) is no proof
// that the key file is gone.
bool key_file_missing(py::object s3_client, py::object bucket, py::object key) {
    return pyglue::try_except(
        [&]() {
            try {
                py::object response = s3_client.attr("get_object")("Bucket"_a = bucket, "Key"_a = key);
                response["Body"].attr("close")();
            } catch (py::error_already_set &e) {
                if (e.matches(s3_client.attr("exceptions").attr("NoSuchKey"))) return true;
                throw;
            }
            return false;
        },
        [](py::object) { return false; });
}

// A deploy with a bucket: tear the deployment down first when the VPC's key
// pair in EC2 is not the one whose private key the bucket keeps.
void check_key_pair(py::object logger, py::object args, py::object ec2_client, py::object iam_client,
                    py::object s3_client) {
    py::object records = read_test_config(args.attr("test_config"));
    if (!has_first_record(records, args.attr("test_config"))) exit_always(1);
    py::object vpcId = mod("getVpcId")(ec2_client, records[py::int_(0)]["gw_subnet_id"]);
    py::str keyname = key_pair_name(vpcId);
    py::str key_file = format("{}/{}.pem", args.attr("backup_folder"), keyname);
    logger.attr("info")(format("- Check existence of keypair {}", keyname));
    py::object aws_fp = mod("getAwsKey")(ec2_client, vpcId);
    py::object s3_fp =
        mod("S3BackupCmd")(s3_client, py::none(), args.attr("s3_bucket"), key_file).attr("getS3KeyFileFingerprint")();

    py::object ec2_print = aws_fp["fingerprint"];
    py::object s3_print = s3_fp["fingerprint"];
    if (!truthy(ec2_print)) return;
    if (pyglue::compare(s3_print, ec2_print, Py_EQ)) {
        logger.attr("info")("  Fingerprint matches");
        return;
    }
    // An empty fingerprint also comes back when the key file could not be
    // read at all; tearing a working deployment down needs proof that the
    // bucket's key differs, or that the bucket has none.
    if (!truthy(s3_print) && !key_file_missing(s3_client, args.attr("s3_bucket"), key_file)) {
        logger.attr("error")(format("  **Error** cannot read {} from S3 - deployment kept", key_file));
        return;
    }
    logger.attr("info")("  Fingerprint match failure - EC2 reploy needed");
    mod("terminateEc2s")(ec2_client, iam_client, args);
}

// A client of the run: after SIGINT or SIGTERM it refuses further requests,
// so that the run stops at its next step wherever it is.
py::object watched(py::object client) {
    interrupt::watch(client);
    return client;
}

// The S3 client of a deploy run, through the workflow account's role when one
// is named (fetching the pem key from its SSM when a key name is given).
py::object make_s3_client(py::object logger, py::object args) {
    py::object wf = args.attr("workflow_account_role");
    if (!truthy(wf)) {
        py::object session = mod("boto3").attr("Session")("profile_name"_a = args.attr("profile"));
        return watched(session.attr("client")("s3"));
    }
    py::list wf_comps = wf.attr("split")(",");
    py::object wf_acc_role = wf_comps[0];
    py::object wf_acc_no = py::none(), wf_acc_region = py::none();
    if (py::len(wf_comps) >= 3) {
        wf_acc_no = wf_comps[1];
        wf_acc_region = wf_comps[2];
    }
    if (wf_acc_no.is_none()) {
        py::object metadata = mod("get_aws_metadata")();
        wf_acc_no = metadata["accountId"];
        wf_acc_region = metadata["region"];
    }
    py::str workflow_account_arn = format("arn:aws:iam::{}:role/{}", wf_acc_no, wf_acc_role);
    logger.attr("info")(format("- Use role {} for SSM access", workflow_account_arn));
    py::object assumed_role_session =
        checked_session(mod("start_aws_session")(workflow_account_arn, "profile"_a = args.attr("profile")));
    py::object wf_ssm_client = watched(assumed_role_session.attr("client")("ssm", "region_name"_a = wf_acc_region));
    py::object s3_client = watched(assumed_role_session.attr("client")("s3"));
    py::object key_name = args.attr("key_name");
    if (truthy(key_name))
        mod("getPemKeyFromSSM")(wf_ssm_client, format("/ulvena/workflow/secrets/{}", key_name), args);
    return s3_client;
}

void run(py::object args) {
    py::object comm = mod("comm");
    py::object backup_folder = args.attr("backup_folder");
    comm.attr("initLogLocation")(backup_folder);
    py::list argv = mod("sys").attr("argv");
    py::object rest = argv[py::slice(1, std::nullopt, std::nullopt)];
    comm.attr("logCommandOptions")(py::str("benchlaunch ") + py::str(" ").attr("join")(rest));

    py::object logger = package_logger();
    mod("Globals").attr("dry_run") = args.attr("dry_run");

    if (truthy(backup_folder.attr("startswith")("/")) || truthy(backup_folder.attr("startswith")("."))) {
        logger.attr("error")(
            format("Please remove the beginning \"/\" or a \".\" from backup_folder {}", backup_folder));
        exit_always(1);
    }
    py::object tag_resource = args.attr("tag_resource");
    if (!tag_resource.is_none() && py::len(tag_resource.attr("split")(",")) % 2 == 1) {
        logger.attr("info")("**Error** incomplete tag_resource pair");
        exit_always(1);
    }

    bool revert = truthy(args.attr("revert"));
    // A deploy for a bucket name that IAM would read as a pattern stops
    // before it makes anything.
    py::object bucket = args.attr("s3_bucket");
    if (!revert && truthy(bucket) && has_wildcard(bucket)) {
        logger.attr("error")(format("**Error** bucket name {} holds a wildcard (* or ?)", bucket));
        exit_always(1);
    }
    py::object s3_client = py::none();
    if (!revert) s3_client = make_s3_client(logger, args);

    py::object session;
    if (truthy(args.attr("assume_role")))
        session = checked_session(mod("start_aws_session")(args.attr("assume_role"), args.attr("profile")));
    else
        session = mod("boto3").attr("Session")("profile_name"_a = args.attr("profile"));
    py::object ec2_client = watched(session.attr("client")("ec2", "region_name"_a = args.attr("region")));
    py::object iam_client = watched(session.attr("client")("iam", "region_name"_a = args.attr("region")));

    py::object s3_bucket = args.attr("s3_bucket");
    if (!revert) {
        py::object ami = mod("get_latest_amazon_linux_ami")(ec2_client, args);
        if (truthy(s3_bucket)) check_key_pair(logger, args, ec2_client, iam_client, s3_client);
        mod("deployEc2s")(ec2_client, s3_client, iam_client, ami, args);
    } else {
        mod("terminateEc2s")(ec2_client, iam_client, args);
        if (equals(args.attr("ec2_role"), "default")) mod("deleteInstanceProfile")(iam_client);
    }

    if (truthy(s3_bucket))
        mod("S3BackupCmd")(s3_client, ".", s3_bucket, format("{}/log/ulvena_testlibs.log", backup_folder))
            .attr("uploadAFile")();

    interrupt::check();
    exit_always(mod("RunOutcome")().attr("getStatus")().cast<int>());
}

void main_() {
    // From here to the end, SIGINT and SIGTERM stop the run at its next step
    // (the record threads included) instead of wherever it stands; it then
    // ends with the shell's status for the signal.
    interrupt::Deferral deferral(true);
    py::object args = parse_options();
    try {
        run(args);
    } catch (py::error_already_set &e) {
        int signum = interrupt::received();
        if (signum == 0 || !e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupt::log_interrupted(signum);
        exit_always(128 + signum);
    }
}

}  // namespace

void bind_main(py::module_ &m) {
    m.def("main", &main_, "main()\n--\n\nThe benchlaunch command line: deploy test EC2s, or revert them.");
}

}  // namespace engine
}  // namespace benchlaunch
