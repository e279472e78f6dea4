// The S3 policy's documents: the one a run makes, and, for one that exists
// already, whether it grants or denies the instances a bucket, as IAM reads
// its patterns and statements, and its widening to one more bucket.
#include "resources.hpp"

namespace benchlaunch {

namespace {

const char *const kS3Arn = "arn:aws:s3:::";

py::dict statement(const char *effect, const char *action, py::list resources) {
    py::list actions;
    actions.append(action);
    py::dict st;
    st["Effect"] = effect;
    st["Action"] = actions;
    st["Resource"] = resources;
    return st;
}

// ---------------------------------------------------------------- an existing policy
//
// The policy has a fixed name, so a later run finds the one an earlier run
// made, scoped to that run's bucket (or to none).  A run with another bucket
// widens it to hold its own bucket as well; otherwise its instances could not
// store their results.  The policy may have been edited by hand since: a
// widening adds the bucket's grant to it and changes nothing else, and a
// bucket the policy denies is left denied.

// A policy value that may be one text or a list of them, as a list.
py::list as_list(py::handle value) {
    py::list out;
    if (py::isinstance<py::str>(value) || py::isinstance<py::dict>(value)) {
        out.append(value);
    } else if (py::isinstance<py::list>(value)) {
        for (py::handle item : value) out.append(item);
    }
    return out;
}

py::object get(py::handle dict, const char *key) {
    if (!py::isinstance<py::dict>(dict)) return py::none();
    return py::reinterpret_borrow<py::dict>(dict).attr("get")(key);
}

// IAM's wildcards as a regular expression: "*" any run of characters, "?"
// one character (`one` in the expression).
py::str glob_regex(py::handle pattern, const char *one) {
    py::object re = py::module_::import("re");
    py::list pieces;
    for (py::handle c : pattern) {
        if (pyglue::compare(c, py::str("*"), Py_EQ))
            pieces.append(".*");
        else if (pyglue::compare(c, py::str("?"), Py_EQ))
            pieces.append(one);
        else
            pieces.append(re.attr("escape")(c));
    }
    return py::str("").attr("join")(pieces);
}

bool full_match(py::handle regex, py::handle value, bool ignore_case) {
    py::object re = py::module_::import("re");
    py::object flags = re.attr("DOTALL");
    if (ignore_case) flags = flags | re.attr("IGNORECASE");
    return !re.attr("fullmatch")(regex, value, flags).is_none();
}

// Whether the text `value` matches the pattern; actions are matched without
// regard to case.
bool wildcard_match(py::handle pattern, py::handle value, bool ignore_case) {
    if (!py::isinstance<py::str>(pattern) || !py::isinstance<py::str>(value)) return false;
    return full_match(glob_regex(pattern, "."), value, ignore_case);
}

// Whether the statement's patterns under `key` match `value`; a statement
// that has `not_key` instead matches every value none of those patterns does.
bool statement_matches(py::handle statement, const char *key, const char *not_key, py::handle value,
                       bool ignore_case) {
    if (!py::isinstance<py::dict>(statement)) return false;
    py::dict st = py::reinterpret_borrow<py::dict>(statement);
    bool negated = !st.contains(key);
    if (negated && !st.contains(not_key)) return false;
    bool matched = false;
    for (py::handle pattern : as_list(st[negated ? not_key : key]))
        matched = matched || wildcard_match(pattern, value, ignore_case);
    return matched != negated;
}

// The bucket's ARNs are literal text, but for the "*" that ends its objects'
// ARN, which stands for every key.  A statement's pattern takes in all they
// stand for only where a "*" of its own covers that "*": a "?" (one
// character) covers one key's first character, not every key.
bool takes_in_all(py::handle pattern, py::handle arn) {
    if (!py::isinstance<py::str>(pattern)) return false;
    return full_match(glob_regex(pattern, "[^*]"), arn, false);
}

// Whether a pattern takes in any of the ARNs that `arn` stands for: some key
// after the objects' prefix makes a text it matches.
bool takes_in_any(py::handle pattern, py::handle arn) {
    if (!py::isinstance<py::str>(pattern)) return true;  // unknown: it may
    py::str whole = py::reinterpret_borrow<py::str>(arn);
    if (!pyglue::truthy(whole.attr("endswith")("*"))) return wildcard_match(pattern, whole, false);
    auto length = static_cast<py::ssize_t>(py::len(whole));
    py::object prefix = whole[py::slice(0, length - 1, 1)];
    // The prefix is matched by the pattern's beginning, whatever its rest
    // matches in the key.
    py::list beginnings;
    auto pattern_length = static_cast<py::ssize_t>(py::len(pattern));
    for (py::ssize_t n = 0; n <= pattern_length; ++n) beginnings.append(glob_regex(pattern[py::slice(0, n, 1)], "."));
    return full_match(concat({text("(?:"), py::str("|").attr("join")(beginnings), text(")")}), prefix, false);
}

// Whether the statement's resources take in every ARN that `arn` stands for
// (`every`), or else at least one of them.  A NotResource takes in the ARNs
// none of its patterns does: every one where no pattern takes in any, at
// least one where no pattern takes in all.  An Allow grants only where it
// takes in every object, while a Deny refuses the bucket where it takes in
// one: either side errs towards "not granted".
bool takes_in(py::dict statement, py::handle arn, bool every) {
    bool negated = !statement.contains("Resource");
    if (negated && !statement.contains("NotResource")) return false;
    bool (*pattern_takes_in)(py::handle, py::handle) = every != negated ? takes_in_all : takes_in_any;
    bool matched = false;
    for (py::handle pattern : as_list(statement[negated ? "NotResource" : "Resource"]))
        matched = matched || pattern_takes_in(pattern, arn);
    return matched != negated;
}

// A Deny's Condition is not weighed: a conditional Deny may deny the
// instances' requests, so it counts as denying them.
bool denies(py::handle document, const char *action, py::handle resource) {
    for (py::handle statement : as_list(get(document, "Statement"))) {
        if (!pyglue::compare(get(statement, "Effect"), py::str("Deny"), Py_EQ)) continue;
        if (statement_matches(statement, "Action", "NotAction", py::str(action), true) &&
            takes_in(py::reinterpret_borrow<py::dict>(statement), resource, false))
            return true;
    }
    return false;
}

// Whether an Allow grants `action` on every ARN that `resource` stands for.
// One under a Condition may not apply to the instances' requests: it counts
// for nothing.
bool grants(py::handle statement, const char *action, py::handle resource) {
    if (!py::isinstance<py::dict>(statement)) return false;
    py::dict st = py::reinterpret_borrow<py::dict>(statement);
    if (!pyglue::compare(get(st, "Effect"), py::str("Allow"), Py_EQ) || pyglue::truthy(get(st, "Condition")))
        return false;
    return statement_matches(st, "Action", "NotAction", py::str(action), true) && takes_in(st, resource, true);
}

// Whether the document allows `action` on `resource` (and no statement of it
// denies that).
bool allows(py::handle document, const char *action, py::handle resource) {
    if (denies(document, action, resource)) return false;
    for (py::handle statement : as_list(get(document, "Statement")))
        if (grants(statement, action, resource)) return true;
    return false;
}

// Everything the instances do with their run's bucket: listing the bucket,
// reading and writing its objects.
struct BucketUse {
    const char *action;
    bool objects;
};
constexpr BucketUse kBucketUses[] = {{"s3:ListBucket", false}, {"s3:GetObject", true}, {"s3:PutObject", true}};

py::str bucket_arn(py::handle bucket) { return concat({text(kS3Arn), py::reinterpret_borrow<py::object>(bucket)}); }
py::str objects_arn(py::handle bucket) { return concat({bucket_arn(bucket), text("/*")}); }

// The bucket's share of the policy's own document, as one statement.  Listing
// applies to buckets and reading and writing to objects only, so naming both
// ARNs grants nothing beyond those three.
py::dict bucket_statement(py::handle bucket) {
    py::list actions, resources;
    for (const BucketUse &use : kBucketUses) actions.append(use.action);
    resources.append(bucket_arn(bucket));
    resources.append(objects_arn(bucket));
    py::dict st;
    st["Effect"] = "Allow";
    st["Action"] = actions;
    st["Resource"] = resources;
    return st;
}

}  // namespace

// The policy's document: listing, reading and writing the named buckets
// only.  A run that names no bucket stores nothing in S3, so its role may use
// none.
py::dict s3_policy_document(py::list buckets) {
    py::list statements;
    if (py::len(buckets) > 0) {
        py::list bucket_arns, object_arns;
        for (py::handle bucket : buckets) {
            py::str bucket_arn = concat({text(kS3Arn), py::reinterpret_borrow<py::object>(bucket)});
            bucket_arns.append(bucket_arn);
            object_arns.append(concat({bucket_arn, text("/*")}));
        }
        statements.append(statement("Allow", "s3:ListBucket", bucket_arns));
        statements.append(statement("Allow", "s3:GetObject", object_arns));
        statements.append(statement("Allow", "s3:PutObject", py::list(object_arns)));
    } else {
        py::list everything;
        everything.append("*");
        statements.append(statement("Deny", "s3:*", everything));
    }
    py::dict doc;
    doc["Version"] = "2012-10-17";
    doc["Statement"] = statements;
    return doc;
}

bool grants_bucket(py::handle document, py::handle bucket) {
    for (const BucketUse &use : kBucketUses)
        if (!allows(document, use.action, use.objects ? objects_arn(bucket) : bucket_arn(bucket))) return false;
    return true;
}

bool denies_bucket(py::handle document, py::handle bucket) {
    for (const BucketUse &use : kBucketUses)
        if (denies(document, use.action, use.objects ? objects_arn(bucket) : bucket_arn(bucket))) return true;
    return false;
}

// The document that grants `bucket` as well: the old one with each of its
// statements as it stands, and the bucket's statement after them.  The one a
// run without a bucket made holds only its refusal of all of S3, which would
// deny the bucket too: the bucket's own document takes its place.
py::object widened_document(py::handle document, py::handle bucket) {
    py::list only;
    only.append(bucket);
    if (pyglue::compare(document, s3_policy_document(py::list()), Py_EQ)) return s3_policy_document(only);
    py::object widened = pyglue::builtin("dict")(document);
    py::list statements = as_list(get(document, "Statement"));
    statements.append(bucket_statement(bucket));
    widened["Statement"] = statements;
    return widened;
}

}  // namespace benchlaunch
