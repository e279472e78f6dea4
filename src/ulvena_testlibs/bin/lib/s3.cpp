// S3 storage for the programs: uploads, listing, downloads and deletes, each
// honouring the run-wide dry-run switch, the fingerprint of a private key kept
// in a bucket, and the S3BackupCmd facade that binds the common arguments.
//
// Every name the functions use (logging, os, walk, comm, Globals, hashlib,
// serialization, rsa, ec, dsa and the module's own functions) is looked up in
// the module's namespace when a call needs it, so a patched attribute is seen
// at once.
#include "pyglue.hpp"

#include <pybind11/eval.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

const char *kModule = "ulvena_testlibs.bin.lib.s3";

const char *kFingerprintDoc =
    "\n    Get private key from S3 and compute its fingerprint,\n"
    "    so it can be used to compare the fingerprint in AWS keystore.\n"
    "    \n"
    "    The conversion in command line, where private.pem is the private key in PEM:\n"
    "    openssl pkcs8 -in ./private.pem -inform PEM -outform DER -topk8 -nocrypt | openssl sha1 -c\n"
    "    ";

// A global of the module, looked up now.
py::object global(const char *name) { return loaded_module(kModule).attr(name); }

py::object module_logger() { return global("logging").attr("getLogger")(kModule); }

py::object dry_run() { return global("Globals").attr("dry_run"); }

// `x == None`
bool equals_none(py::handle x) { return x.equal(py::none()); }

// `Globals.dry_run == False`
bool dry_run_is_false() { return dry_run().equal(py::bool_(false)); }

// ------------------------------------------------------------------ uploads

// The opening both uploads share: nothing without a client; the step line;
// an alert and nothing more without a bucket.  Gives the local path to upload
// from, or None when there is nothing to do.
py::object upload_source(py::object logger, py::object s3_client, py::object backupdir, py::object relative_path,
                         py::object s3_bucket) {
    if (equals_none(s3_client)) return py::none();
    py::str absolute_path = format("{}/{}", backupdir, relative_path);
    logger.attr("info")(format("- Upload {} to S3", absolute_path));
    if (equals_none(s3_bucket)) {
        logger.attr("info")("  **Alert** failed to read S3 bucket name for upload");
        return py::none();
    }
    return std::move(absolute_path);
}

// The managed upload without worker threads.  The transfer manager's threads
// would swallow an exception that does not derive from Exception: a
// KeyboardInterrupt raised by a request hook there (benchlaunch refuses every
// request after a signal) ends the transfer, yet upload_file returns as if
// the file were stored.  On the caller's thread the refusal reaches the
// caller, and so does a thread-scoped exemption from it (benchlaunch lets a
// key pair's key file be stored after a signal).  The files are small, and
// the upload is sequential anyway.
py::object single_threaded() {
    return py::module_::import("boto3.s3.transfer").attr("TransferConfig")("use_threads"_a = false);
}

// Store one local file under its path relative to the backup folder.  The
// line names where the file goes, so it comes before the upload (in a dry run
// too) and a failed upload still says what it was to store; the upload's own
// error reaches the caller.  An upload a signal stops is an ERROR line after
// it, so the log never leaves that file looking stored.
void upload_one(py::object logger, py::object s3_client, py::object backupdir, py::object s3_bucket,
                py::object local_path) {
    py::object key = global("comm").attr("remove_prefix")(local_path, format("{}/", backupdir));
    logger.attr("info")(format("  {} to {}/{}", local_path, s3_bucket, key));
    if (truthy(dry_run())) return;
    try {
        s3_client.attr("upload_file")(local_path, s3_bucket, key, "Config"_a = single_threaded());
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyboardInterrupt))
            logger.attr("error")(format("  **Error** {} not uploaded to {}/{}: interrupted", local_path, s3_bucket,
                                        key));
        throw;
    }
}

void upload_file(py::object s3_client, py::object backupdir, py::object relative_path, py::object s3_bucket) {
    py::object logger = module_logger();
    py::object absolute_path = upload_source(logger, s3_client, backupdir, relative_path, s3_bucket);
    if (absolute_path.is_none()) return;
    upload_one(logger, s3_client, backupdir, s3_bucket, absolute_path);
}

void upload_all_files(py::object s3_client, py::object backupdir, py::object relative_path,
                      py::object s3_bucket) {
    py::object logger = module_logger();
    py::object absolute_path = upload_source(logger, s3_client, backupdir, relative_path, s3_bucket);
    if (absolute_path.is_none()) return;
    for (py::handle entry : global("walk")(absolute_path, "topdown"_a = true)) {
        py::object root = entry[py::int_(0)];
        for (py::handle f : entry[py::int_(2)])
            upload_one(logger, s3_client, backupdir, s3_bucket, format("{}/{}", root, f));
    }
}

void delete_folder(py::object s3_client, py::object s3_bucket, py::object folder_key) {
    py::object logger = module_logger();
    for (py::handle item : global("listAllFiles")(s3_client, s3_bucket, folder_key)) {
        py::object s3_obj = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
        logger.attr("info")(format("  {}", s3_obj));
        if (truthy(dry_run())) continue;
        s3_client.attr("delete_object")("Bucket"_a = s3_bucket, "Key"_a = s3_obj);
    }
}

// ------------------------------------------------------------------ listing

// One listing in progress: the request arguments (with the continuation token
// once there is one), the entries of the current page and whether a further
// page follows it.
struct Listing {
    py::object s3_client, bucket, prefix, contains;
    py::object sentinel;
    py::object logger;
    py::dict kwargs;
    py::object entries;  // iterator over the current page's "Contents", or None
    bool started = false;
    bool more_pages = true;
};

py::object listing_step(Listing &st) {
    if (!st.started) {
        st.started = true;
        st.logger = module_logger();
        if (equals_none(st.s3_client)) {
            st.logger.attr("warning")("  **Alert** failed to listAllFiles - no access to S3.");
            st.more_pages = false;
        } else {
            st.kwargs = py::dict("Bucket"_a = st.bucket, "Prefix"_a = st.prefix);
        }
    }
    py::int_ zero(0);
    while (true) {
        if (!st.entries.is_none()) {
            while (PyObject *raw = PyIter_Next(st.entries.ptr())) {
                py::object obj = py::reinterpret_steal<py::object>(raw);
                py::object key = obj["Key"];
                py::object pos = key.attr("find")(st.contains);
                if (compare(pos, zero, Py_GE)) return py::make_tuple(key, obj["LastModified"]);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            st.entries = py::none();
        }
        if (!st.more_pages) return st.sentinel;

        py::object response = st.s3_client.attr("list_objects_v2")(**st.kwargs);
        if (contains_item(response, py::str("Contents")))
            st.entries = py::iter(response["Contents"]);
        if (contains_item(response, py::str("NextContinuationToken")))
            st.kwargs["ContinuationToken"] = response["NextContinuationToken"];
        else
            st.more_pages = false;
    }
}

// The lazy source behind the generator listAllFiles: an iterator that asks
// for the next page only when the current one has been used up.
py::object listing_pages(py::object s3_client, py::object bucket, py::object prefix, py::object contains) {
    auto st = std::make_shared<Listing>();
    st->s3_client = s3_client;
    st->bucket = bucket;
    st->prefix = prefix;
    st->contains = contains;
    st->sentinel = builtin("object")();
    st->entries = py::none();
    py::object sentinel = st->sentinel;
    py::cpp_function step([st]() { return listing_step(*st); }, py::name("listAllFiles_step"));
    return builtin("iter")(step, sentinel);
}

// The generator function itself is an ordinary Python generator that draws
// from the C++ iterator above, so callers get a real generator object.
const char *kListAllFilesSource =
    "def listAllFiles(s3_client, bucket, prefix='', suffix='', contains=''):\n"
    "    return (yield from _listing_pages(s3_client, bucket, prefix, contains))\n";

py::object make_list_all_files() {
    py::dict scope;
    scope["__name__"] = kModule;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["_listing_pages"] = py::cpp_function(&listing_pages, py::name("_listing_pages"));
    py::exec(kListAllFilesSource, scope);
    return scope["listAllFiles"];
}

// ------------------------------------------------------------------ downloads
//
// A VPC's backup holds the private key of its test key pair, so what a
// download writes is its owner's alone, whatever the umask: every folder it
// makes is 0700 and every file 0600 from before its first byte.

const int kPrivateFolder = 0700;
const int kPrivateFile = 0600;

// os.makedirs with every level it makes 0700 (os.makedirs gives its mode to
// the last level only).
void make_private_dirs(py::object os, py::object path) {
    py::object split = os.attr("path").attr("split");
    py::object parts = split(path);
    py::object head = parts[py::int_(0)], tail = parts[py::int_(1)];
    if (!truthy(tail)) {
        parts = split(head);
        head = parts[py::int_(0)];
        tail = parts[py::int_(1)];
    }
    if (truthy(head) && truthy(tail) && !truthy(os.attr("path").attr("exists")(head))) {
        try {
            make_private_dirs(os, head);
        } catch (py::error_already_set &e) {
            // made by someone else in the meantime
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        if (tail.equal(os.attr("curdir"))) return;
    }
    os.attr("mkdir")(path, kPrivateFolder);
}

// The object into the local file, 0600 from its first byte, put in place
// whole or not at all: a restore that fails (S3 refusing, the network down)
// leaves the file it was to replace as it was, which for a key file may be
// its only copy.  A symbolic link at the target's name is replaced, never
// followed; a device or FIFO there is refused, a private file is never
// handed to one (FileExistsError, which reaches the caller as every other
// failed download does).
void download_private(py::object s3_client, py::object bucket, py::object key, py::object local_path) {
    replace_whole(global("os"), local_path, AtName::private_file, kPrivateFile, true, "wb",
                  [&](py::object file) { s3_client.attr("download_fileobj")(bucket, key, file); });
}

void download_bucket_obj(py::object s3_client, py::object bucket, py::object dest, py::object prefix,
                         py::object key) {
    py::ssize_t li = key.attr("rfind")("/").cast<py::ssize_t>();
    py::ssize_t lp = static_cast<py::ssize_t>(py::len(prefix));
    // A key without any "/" has no sub-folder: its file goes straight into dest.
    py::object sub_folder = py::str("");
    if (li >= 0) sub_folder = key[py::slice(lp, li, 1)];
    py::str folder = format("{}/{}", dest, sub_folder);
    py::object file_name = key[py::slice(lp, std::nullopt, std::nullopt)];
    py::str local_path = format("{}/{}", dest, file_name);

    if (contains_item(file_name.attr("split")("/"), py::str(".."))) return;
    // An object that only marks a folder has nothing to store as a file.
    if (truthy(key.attr("endswith")("/"))) {
        module_logger().attr("info")(format("  Skip folder object {}", key));
        return;
    }
    py::object os = global("os");
    if (!truthy(os.attr("path").attr("exists")(folder)) && dry_run_is_false()) make_private_dirs(os, folder);
    download_private(s3_client, bucket, key, local_path);
}

void download_all_files(py::object s3_client, py::object s3_bucket, py::object vpc_id,
                        py::object target_location) {
    py::object logger = module_logger();
    if (equals_none(s3_bucket)) {
        logger.attr("warning")("  **Alert** failed to read S3 bucket name for download");
        return;
    }
    py::str target = format("{}/{}", target_location, vpc_id);
    logger.attr("info")(format("- Download S3 {}/{} to {}", s3_bucket, vpc_id, target));
    py::str prefix = format("backups/{}/", vpc_id);

    py::object os = global("os");
    if (!truthy(os.attr("path").attr("exists")(target)) && dry_run_is_false()) make_private_dirs(os, target);

    for (py::handle item : global("listAllFiles")(s3_client, s3_bucket, prefix)) {
        py::object key = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
        py::object endswith = key.attr("endswith");
        if (truthy(endswith(".log")) || truthy(endswith(".tfstate")) || truthy(endswith(".backup"))) continue;
        logger.attr("info")(format("  {}", key));
        if (truthy(dry_run())) continue;
        global("downloadBucketObj")(s3_client, s3_bucket, target, prefix, key);
    }
}

// ------------------------------------------------------------------ fingerprints

py::dict get_key_info(py::object private_key) {
    py::dict info;
    if (py::isinstance(private_key, global("rsa").attr("RSAPrivateKey"))) {
        info["type"] = "RSA";
        info["size"] = private_key.attr("key_size");
    } else if (py::isinstance(private_key, global("ec").attr("EllipticCurvePrivateKey"))) {
        info["type"] = "EC";
        info["size"] = private_key.attr("curve").attr("key_size");
    } else if (py::isinstance(private_key, global("dsa").attr("DSAPrivateKey"))) {
        info["type"] = "DSA";
        info["size"] = private_key.attr("key_size");
    } else {
        info["type"] = "Unknown";
        info["size"] = py::none();
    }
    return info;
}

py::dict empty_fingerprint() {
    py::dict result;
    result["fingerprint"] = "";
    return result;
}

// "ab:cd:..." from "abcd...".
std::string colon_pairs(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

py::dict get_private_key_fingerprint_from_s3(py::object s3_client, py::object bucket_name, py::object key_name,
                                             py::object password) {
    py::object logger = module_logger();
    return try_except(
        [&]() -> py::dict {
            py::object response;
            try {
                response = s3_client.attr("get_object")("Bucket"_a = bucket_name, "Key"_a = key_name);
            } catch (py::error_already_set &e) {
                // The client's own class for a missing key is looked up only
                // now; a failing lookup goes to the outer handler.
                py::object no_such_key = s3_client.attr("exceptions").attr("NoSuchKey");
                if (e.matches(no_such_key)) {
                    logger.attr("info")(format("  {} not found in {}", key_name, bucket_name));
                    return empty_fingerprint();
                }
                if (!e.matches(PyExc_Exception)) throw;
                logger.attr("error")(py::str("  **Error** {}").format(py::str(e.value())));
                return empty_fingerprint();
            }
            logger.attr("info")(format("  Found {} in {}", key_name, bucket_name));
            py::object pem_data = response["Body"].attr("read")();

            py::object serialization = global("serialization");
            py::object pass = truthy(password) ? password.attr("encode")() : py::object(py::none());
            py::object private_key = serialization.attr("load_pem_private_key")(pem_data, "password"_a = pass);
            py::object pkcs8_der = private_key.attr("private_bytes")(
                "encoding"_a = serialization.attr("Encoding").attr("DER"),
                "format"_a = serialization.attr("PrivateFormat").attr("PKCS8"),
                "encryption_algorithm"_a = serialization.attr("NoEncryption")());
            std::string hex = global("hashlib").attr("sha1")(pkcs8_der).attr("hexdigest")().cast<std::string>();

            py::object key_info = global("get_key_info")(private_key);
            py::dict result;
            result["fingerprint"] = py::str(colon_pairs(hex));
            result["key_type"] = key_info["type"];
            result["key_size"] = key_info["size"];
            result["algorithm"] = "SHA-1";
            return result;
        },
        [&](py::object exc) -> py::dict {
            logger.attr("error")(py::str("  **Error**: {}").format(py::str(exc)));
            return empty_fingerprint();
        });
}

// ------------------------------------------------------------------ facade

// A facade method: looks the module function up when called and calls it with
// the named attributes of the object, in order; gives back its result only
// when `returns` is set.
void def_forward(py::object cls, const char *method, const char *function, std::vector<const char *> attrs,
                 bool returns) {
    std::string doc = std::string(method) + "(self)\n--\n\n";
    def_method(
        cls, method,
        [function, attrs, returns](py::object self) -> py::object {
            py::object fn = global(function);
            py::tuple args(attrs.size());
            for (size_t i = 0; i < attrs.size(); ++i) args[i] = self.attr(attrs[i]);
            py::object result = fn(*args);
            return returns ? result : py::none();
        },
        py::doc(doc.c_str()));
}

void define_backup_cmd(py::module_ &m) {
    py::object cls = make_plain_class(kModule, "S3BackupCmd");
    def_init(
        cls,
        [](py::object self, py::object s3_client, py::object backupdir, py::object s3_bucket,
           py::object relative_path) {
            self.attr("s3_client") = s3_client;
            self.attr("backupdir") = backupdir;
            self.attr("s3_bucket") = s3_bucket;
            self.attr("relative_path") = relative_path;
        },
        py::arg("s3_client"), py::arg("backupdir"), py::arg("s3_bucket"),
        py::arg("relative_path") = py::none(),
        text_signature_doc("__init__(self, s3_client, backupdir, s3_bucket, relative_path=None)").c_str());
    def_forward(cls, "upload", "uploadAllFiles", {"s3_client", "backupdir", "relative_path", "s3_bucket"}, false);
    def_forward(cls, "download", "downloadAllFiles", {"s3_client", "s3_bucket", "relative_path", "backupdir"}, false);
    def_forward(cls, "uploadAFile", "uploadFile", {"s3_client", "backupdir", "relative_path", "s3_bucket"}, false);
    def_forward(cls, "getS3KeyFileFingerprint", "get_private_key_fingerprint_from_s3",
                {"s3_client", "s3_bucket", "relative_path"}, true);
    m.attr("S3BackupCmd") = cls;
}

}  // namespace

PYBIND11_MODULE(s3, m) {
    py::options options;
    options.disable_function_signatures();

    for (const char *name : {"os", "json", "traceback", "logging"}) m.attr(name) = py::module_::import(name);
    m.attr("walk") = attr("os", "walk");
    m.attr("comm") = attr("ulvena_testlibs.bin.lib.sharedkit", "Common");
    m.attr("Globals") = attr("ulvena_testlibs.bin.core.Globals", "Globals");
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("serialization") = py::module_::import("cryptography.hazmat.primitives.serialization");
    m.attr("hashes") = py::module_::import("cryptography.hazmat.primitives.hashes");
    for (const char *name : {"rsa", "ec", "dsa"})
        m.attr(name) = py::module_::import((std::string("cryptography.hazmat.primitives.asymmetric.") + name).c_str());

    m.def("deleteFolder", &delete_folder, py::arg("s3_client"), py::arg("s3_bucket"), py::arg("folder_key"),
          "deleteFolder(s3_client, s3_bucket, folder_key)\n--\n\n");
    m.def("uploadAllFiles", &upload_all_files, py::arg("s3_client"), py::arg("backupdir"),
          py::arg("relative_path"), py::arg("s3_bucket"),
          "uploadAllFiles(s3_client, backupdir, relative_path, s3_bucket)\n--\n\n");
    m.def("uploadFile", &upload_file, py::arg("s3_client"), py::arg("backupdir"), py::arg("relative_path"),
          py::arg("s3_bucket"), "uploadFile(s3_client, backupdir, relative_path, s3_bucket)\n--\n\n");
    m.attr("listAllFiles") = make_list_all_files();
    m.def("downloadBucketObj", &download_bucket_obj, py::arg("s3_client"), py::arg("bucket"), py::arg("dest"),
          py::arg("prefix"), py::arg("key"), "downloadBucketObj(s3_client, bucket, dest, prefix, key)\n--\n\n");
    m.def("downloadAllFiles", &download_all_files, py::arg("s3_client"), py::arg("s3_bucket"), py::arg("vpc_id"),
          py::arg("target_location"), "downloadAllFiles(s3_client, s3_bucket, vpc_id, target_location)\n--\n\n");
    static const std::string key_info_doc =
        text_signature_doc("get_key_info(private_key, /)", "Get information about the private key");
    m.def("get_key_info", &get_key_info, py::arg("private_key"), py::pos_only(), key_info_doc.c_str());
    static const std::string fingerprint_doc = text_signature_doc(
        "get_private_key_fingerprint_from_s3(s3_client, bucket_name, key_name, password=None)", kFingerprintDoc);
    m.def("get_private_key_fingerprint_from_s3", &get_private_key_fingerprint_from_s3, py::arg("s3_client"),
          py::arg("bucket_name"), py::arg("key_name"), py::arg("password") = py::none(), fingerprint_doc.c_str());

    define_backup_cmd(m);
}
