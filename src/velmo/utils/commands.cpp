// velmo.utils.commands: the subcommands of the velmo command line that encode, decode and key
// secret strings (encode, decode, keygen) and that validate, print and lint YAML datafiles
// (datafile), with the lint step on its own (do_lint).
#include <glue/glue.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using glue::Call;
using glue::Level;
using glue::truth;

namespace {

constexpr const char *encode_description =
    "\n"
    "Encodes a plaintext string into an encoded form. By default, it will ask to\n"
    "input password as prompt(Recommended).\n"
    "Instead, `--string` can be given with plaintext password.\n"
    "\n"
    "The encoding used may be changed by specifying the velmo configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "Otherwise, a default cipher encoding is used.\n"
    "\n"
    "The encoding may be personalized by using the velmo configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "\n"
    "where <generated_key> refers to the key generated with the \"velmo secret keygen\"\n"
    "command.\n"
    "\n"
    "If specified, --prefix selects other representers defined in the velmo\n"
    "configuration.  The following keys are expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "[secrets] <prefix>.key\n"
    "    ";

constexpr const char *decode_description =
    "\n"
    "Decodes an encoded string into plaintext form.\n"
    "\n"
    "The decoding used may be changed by specifying the velmo configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "Otherwise, a default cipher encoding is expected.\n"
    "\n"
    "The decoding may be personalized by using the velmo configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "\n"
    "where <generated_key> refers to the key generated with the \"velmo secret keygen\"\n"
    "command.\n"
    "\n"
    "If specified, --prefix selects other representers defined in the velmo\n"
    "configuration.  The following keys are expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "[secrets] <prefix>.key\n"
    "    ";

constexpr const char *keygen_description =
    "\n"
    "Generates a new personalized key used to encode/decode a secret string.\n"
    "\n"
    "This key, once generated, would typically be manually placed in the velmo\n"
    "configuration:\n"
    "[secrets] string.key = <generated_key>\n"
    "\n"
    "The chosen representer controls the format of the returned key.\n"
    "The format of the returned key depends upon the representer specified\n"
    "via the velmo configuration:\n"
    "[secrets] string.representer = representer_module.representer_class\n"
    "\n"
    "IMPORTANT: Please ensure any velmo configuration file(s) containing this key\n"
    "are locked down with appropriate permissions to ensure only authorized parties\n"
    "may read it.\n"
    "\n"
    "If specified, --prefix selects other representers defined in the velmo\n"
    "configuration.  The following key is expected to be present:\n"
    "[secrets] <prefix>.representer\n"
    "    ";

constexpr const char *datafile_doc = "\n    Validates that a testbed file is loadable\n    ";

constexpr const char *datafile_description =
    "\n"
    "Validates the provided YAML datafile for syntax and content completeness.\n"
    "\n"
    "Note:\n"
    "  This command also understands the Velmo datafile 'extends:' syntax, and\n"
    "  returns the complete, full data content with extensions fulfilled.\n"
    "    ";

constexpr const char *lint_heading = "\nYAML Lint Messages\n------------------";

// What stands in the printed data where a decoded secret was.
constexpr const char *secret_mask = "********";

// ---------------------------------------------------------------------------------------------
// Small helpers

// `template.format(value)`.
nb::object format_text(const char *tmpl, nb::handle value) {
    return nb::str(tmpl).attr(GLUE_NAME("format"))(value);
}

// `template % value`.
nb::object percent_text(const char *tmpl, nb::handle value) {
    return glue::checked(PyUnicode_Format(nb::str(tmpl).ptr(), value.ptr()));
}

// `fn(*args, **keywords)`.
nb::object call(nb::handle fn, nb::handle args, nb::handle keywords) {
    return glue::checked(PyObject_Call(fn.ptr(), args.ptr(), keywords.ptr()));
}

nb::object call_with_keywords(nb::handle fn, nb::handle keywords) { return call(fn, nb::tuple(), keywords); }

nb::handle str_type() { return (PyObject *) &PyUnicode_Type; }

// Adds `prefix` to the keyword arguments of a call into the secret strings when the user gave one:
// an empty --prefix leaves the secret strings' own default prefix in force.
void add_prefix(nb::dict &keywords, nb::handle args) {
    nb::object prefix = nb::getattr(args, GLUE_NAME("prefix"));
    if (truth(prefix)) keywords[GLUE_NAME("prefix")] = prefix;
}

// Runs a subcommand's work: None when it succeeds; after a failure of the `Exception` kind, its text
// alone logged at ERROR and the framework's ERROR code. Anything else (Ctrl-C) passes through.
template <typename Work> nb::object guarded(Call &c, Work &&work) {
    try {
        work();
        return nb::none();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        glue::ExceptScope handling(e);
        glue::log(c, Level::error, glue::text(e.value()));
        return c.global(GLUE_NAME("ERROR"));
    }
}

// `super().__init__(*args, **kwargs)`: the base (the framework's Subcommand) makes self.parser.
nb::object base_parser(Call &c) {
    call(c.super(GLUE_NAME("__init__")), c.varargs(), c.varkw());
    return nb::getattr(c.self, GLUE_NAME("parser"));
}

// ---------------------------------------------------------------------------------------------
// Decoded secrets kept out of what the datafile subcommand shows

// The plaintexts that the loader decoded from encoded-secret markups (as far as the loader tells:
// its `decoded_secrets`), longest first so that a secret inside a longer one is masked whole.
std::vector<nb::object> decoded_secrets(nb::handle loader) {
    std::vector<nb::object> secrets;
    if (!loader.is_valid()) return secrets;
    nb::object found = glue::optional_attr(loader, GLUE_NAME("decoded_secrets"));
    if (!found.is_valid() || found.is_none()) return secrets;
    for (nb::handle secret : found)
        if (PyUnicode_Check(secret.ptr()) && PyUnicode_GET_LENGTH(secret.ptr()) > 0)
            secrets.push_back(nb::borrow(secret));
    std::stable_sort(secrets.begin(), secrets.end(), [](const nb::object &a, const nb::object &b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    return secrets;
}

nb::object mask_text(nb::handle text, const std::vector<nb::object> &secrets) {
    nb::object result = nb::borrow(text);
    for (const nb::object &secret : secrets) {
        int found = PySequence_Contains(result.ptr(), secret.ptr());
        if (found < 0) throw nb::python_error();
        if (found) result = glue::checked(PyUnicode_Replace(result.ptr(), secret.ptr(), nb::str(secret_mask).ptr(), -1));
    }
    return result;
}

// A copy of loaded data whose strings show the mask in place of every decoded secret. Mappings keep
// their class (and so their order), shared and self-containing containers stay so.
class SecretMasker {
public:
    explicit SecretMasker(std::vector<nb::object> secrets) : secrets_(std::move(secrets)) {}

    nb::object copy(nb::handle value) {
        PyObject *p = value.ptr();
        if (PyUnicode_Check(p)) return mask_text(value, secrets_);
        const bool is_dict = PyDict_Check(p), is_list = PyList_Check(p);
        const bool is_tuple = PyTuple_Check(p), is_set = PyAnySet_Check(p);
        if (!is_dict && !is_list && !is_tuple && !is_set) return nb::borrow(value);
        auto known = made_.find(p);
        if (known != made_.end()) return known->second;
        glue::RecursionGuard guard(" while masking secrets");
        if (is_dict) {
            nb::object result = PyDict_CheckExact(p) ? glue::new_dict() : nb::borrow((PyObject *) Py_TYPE(p))();
            made_.emplace(p, result);
            glue::for_each_item(value, [&](nb::handle key, nb::handle item) { glue::set_item(result, key, copy(item)); });
            return result;
        }
        if (is_list) {
            nb::object result = glue::new_list();
            made_.emplace(p, result);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(p, i));
                glue::append(result, copy(item));
            }
            return result;
        }
        nb::list items;
        for (nb::handle item : value) items.append(copy(item));
        if (is_tuple) return glue::checked(PyList_AsTuple(items.ptr()));
        return nb::borrow((PyObject *) (PyFrozenSet_Check(p) ? &PyFrozenSet_Type : &PySet_Type))(items);
    }

private:
    std::vector<nb::object> secrets_;
    std::unordered_map<PyObject *, nb::object> made_; // the originals live in the data being copied
};

// ---------------------------------------------------------------------------------------------
// encode, decode, keygen

nb::object encode_init(Call &c) {
    nb::object parser = base_parser(c);
    nb::object add = parser.attr(GLUE_NAME("add_argument"));
    add("--string", nb::arg("metavar") = "[string]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "String to encode (Optional)");
    add("--prefix", nb::arg("metavar") = "[prefix]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "Cfg prefix to use (Optional)");
    return nb::none();
}

nb::object encode_run(Call &c) {
    nb::handle args = c[0];
    return guarded(c, [&] {
        nb::object plaintext = nb::getattr(args, GLUE_NAME("string"));
        if (!truth(plaintext)) plaintext = c.global(GLUE_NAME("getpass")).attr(GLUE_NAME("getpass"))("Password: ");
        nb::dict keywords;
        keywords[GLUE_NAME("plaintext")] = plaintext;
        add_prefix(keywords, args);
        nb::object secret =
            call_with_keywords(c.global(GLUE_NAME("SecretString")).attr(GLUE_NAME("from_plaintext")), keywords);
        glue::log(c, Level::info, format_text("Encoded string :\n{}", nb::getattr(secret, GLUE_NAME("data"))));
    });
}

nb::object decode_init(Call &c) {
    nb::object parser = base_parser(c);
    nb::object add = parser.attr(GLUE_NAME("add_argument"));
    add("string", nb::arg("metavar") = "[string]", nb::arg("type") = str_type(), nb::arg("help") = "String to decode");
    add("--prefix", nb::arg("metavar") = "[prefix]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "Cfg prefix to use");
    return nb::none();
}

nb::object decode_run(Call &c) {
    nb::handle args = c[0];
    return guarded(c, [&] {
        nb::dict keywords;
        keywords[GLUE_NAME("secret_string")] = nb::getattr(args, GLUE_NAME("string"));
        add_prefix(keywords, args);
        nb::object secret = call_with_keywords(c.global(GLUE_NAME("SecretString")), keywords);
        nb::object plaintext = c.global(GLUE_NAME("to_plaintext"))(secret);
        glue::log(c, Level::info, format_text("Decoded string :\n{}", plaintext));
    });
}

nb::object keygen_init(Call &c) {
    nb::object parser = base_parser(c);
    parser.attr(GLUE_NAME("add_argument"))("--prefix", nb::arg("metavar") = "[prefix]", nb::arg("type") = str_type(),
                                           nb::arg("default") = "", nb::arg("help") = "Cfg prefix to use");
    return nb::none();
}

nb::object keygen_run(Call &c) {
    nb::handle args = c[0];
    return guarded(c, [&] {
        nb::dict keywords;
        add_prefix(keywords, args);
        nb::object key = call_with_keywords(c.global(GLUE_NAME("SecretString")).attr(GLUE_NAME("keygen")), keywords);
        glue::log(c, Level::info, format_text("Newly generated key :\n{}", key));
    });
}

// ---------------------------------------------------------------------------------------------
// datafile

nb::object datafile_init(Call &c) {
    nb::object parser = base_parser(c);
    parser.attr(GLUE_NAME("add_argument"))("file", nb::arg("metavar") = "[file]", nb::arg("type") = str_type(),
                                           nb::arg("help") = "Datafile to validate");
    nb::object group = parser.attr(GLUE_NAME("add_mutually_exclusive_group"))();
    nb::object add_to_group = group.attr(GLUE_NAME("add_argument"));
    add_to_group("--schema", nb::arg("metavar") = "", nb::arg("type") = c.global(GLUE_NAME("import_from_name")),
                 nb::arg("help") = "Schema to validate datafile structure");
    add_to_group("--json", nb::arg("action") = "store_true", nb::arg("default") = false,
                 nb::arg("help") = "Output in JSON format");
    parser.attr(GLUE_NAME("add_argument"))("--no-lint", nb::arg("action") = "store_false", nb::arg("dest") = "lint",
                                           nb::arg("default") = true, nb::arg("help") = "Do not lint the YAML datafile");
    return nb::none();
}

nb::object datafile_run(Call &c) {
    nb::handle args = c[0];
    nb::object file = nb::getattr(args, GLUE_NAME("file"));
    nb::object exists = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path")).attr(GLUE_NAME("exists"));
    if (!truth(exists(file))) glue::raise(PyExc_FileNotFoundError, percent_text("No such file: %s", file));

    glue::log(c, Level::info, percent_text("Loading datafile: %s", file));
    glue::log(c, Level::info, std::string(80, '-').c_str());

    nb::object loader, data;
    try {
        loader = c.global(GLUE_NAME("Loader"))(nb::arg("schema") = nb::getattr(args, GLUE_NAME("schema")),
                                                nb::arg("enable_extensions") = true,
                                                nb::arg("preserve_order") = true);
        data = loader.attr(GLUE_NAME("load"))(nb::getattr(args, GLUE_NAME("file")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        glue::ExceptScope handling(e);
        // The failure's text may quote a value that a secret was decoded into.
        glue::log(c, Level::error, mask_text(glue::text(e.value()), decoded_secrets(loader)));
        c.global(GLUE_NAME("do_lint"))(nb::getattr(args, GLUE_NAME("file")));
        return c.global(GLUE_NAME("ERROR"));
    }

    // The data is shown with its decoded secrets masked: the output goes to terminals and logs.
    std::vector<nb::object> secrets = decoded_secrets(loader);
    nb::object shown = secrets.empty() ? data : SecretMasker(std::move(secrets)).copy(data);

    nb::object print = c.global(GLUE_NAME("print"));
    if (truth(nb::getattr(args, GLUE_NAME("schema")))) {
        c.global(GLUE_NAME("pprint")).attr(GLUE_NAME("pprint"))(shown);
    } else if (truth(nb::getattr(args, GLUE_NAME("json")))) {
        // Dates, timestamps, sets and binary values, which YAML has and JSON has not, are written
        // by `_json_default`; everything else as the encoder writes it.
        print(c.global(GLUE_NAME("json")).attr(GLUE_NAME("dumps"))(
            shown, nb::arg("indent") = 4, nb::arg("sort_keys") = true,
            nb::arg("default") = c.global(GLUE_NAME("_json_default"))));
    } else {
        print(c.global(GLUE_NAME("yaml")).attr(GLUE_NAME("dump"))(
            shown, nb::arg("Dumper") = c.global(GLUE_NAME("OrderedSafeDumper")),
            nb::arg("default_flow_style") = false));
    }

    if (truth(nb::getattr(args, GLUE_NAME("lint")))) c.global(GLUE_NAME("do_lint"))(nb::getattr(args, GLUE_NAME("file")));
    return nb::none();
}

// The JSON form of the values that YAML loads and the JSON encoder has no form for: dates and
// timestamps as ISO 8601 text, sets as lists (sorted when their items compare), binary values as
// base64 text.
nb::object json_default(Call &c) {
    nb::handle value = c[0];
    if (glue::is_instance(value, c.global(GLUE_NAME("datetime")).attr(GLUE_NAME("date"))))
        return value.attr(GLUE_NAME("isoformat"))();
    if (PyAnySet_Check(value.ptr())) {
        try {
            return c.global(GLUE_NAME("sorted"))(value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            return c.global(GLUE_NAME("list"))(value);
        }
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return c.global(GLUE_NAME("base64")).attr(GLUE_NAME("b64encode"))(value).attr(GLUE_NAME("decode"))("ascii");
    nb::object type_name = nb::getattr((PyObject *) Py_TYPE(value.ptr()), GLUE_NAME("__name__"));
    glue::raise(PyExc_TypeError, glue::format("Object of type %U is not JSON serializable", type_name.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Lint

nb::object do_lint(Call &c) {
    nb::handle yaml_file = c[0];
    glue::log(c, Level::info, lint_heading);
    nb::object exists = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path")).attr(GLUE_NAME("exists"));
    if (!truth(exists(yaml_file))) return c.global(GLUE_NAME("_do_lint"))(yaml_file, nb::none());

    // with open(yaml_file) as f: return _do_lint(f, yaml_file)
    nb::object file = c.global(GLUE_NAME("open"))(yaml_file);
    nb::object result;
    try {
        result = c.global(GLUE_NAME("_do_lint"))(file, yaml_file);
    } catch (nb::python_error &e) {
        glue::ExceptScope handling(e);
        file.attr(GLUE_NAME("close"))();
        throw;
    }
    file.attr(GLUE_NAME("close"))();
    return result;
}

nb::object do_lint_worker(Call &c) {
    nb::handle input = c[0], path = c[1];
    nb::object config = c.global(GLUE_NAME("YamlLintConfig"))("extends: relaxed");
    nb::object problems = glue::new_list();
    nb::object run = c.global(GLUE_NAME("linter")).attr(GLUE_NAME("run"));
    nb::object iterator = glue::checked(PyObject_GetIter(run(input, config, path).ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object problem = nb::steal(next);
        nb::dict position;
        position[GLUE_NAME("line")] = nb::getattr(problem, GLUE_NAME("line"));
        nb::list locations;
        locations.append(position);
        nb::setattr(problem, GLUE_NAME("locations"), locations);
        glue::append(problems, problem);
        nb::object format = c.global(GLUE_NAME("Format"));
        glue::log(c, Level::info, format.attr(GLUE_NAME("standard_color"))(problem, path));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return problems;
}

} // namespace

NB_MODULE(commands, m) {
    m.attr("__doc__") = "The velmo subcommands for secret strings (encode, decode, keygen) and for YAML\n"
                        "datafiles (datafile), and the datafile lint step do_lint.";
    m.attr("os") = glue::import("os");
    m.attr("json") = glue::import("json");
    m.attr("yaml") = glue::import("yaml");
    m.attr("pprint") = glue::import("pprint");
    m.attr("getpass") = glue::import("getpass");
    m.attr("base64") = glue::import("base64");
    m.attr("datetime") = glue::import("datetime");
    nb::object logging = glue::import("logging");
    m.attr("logging") = logging;
    nb::object cli_base = glue::import("velmo.cli.base");
    nb::object subcommand = cli_base.attr("Subcommand");
    m.attr("Subcommand") = subcommand;
    m.attr("ERROR") = cli_base.attr("ERROR");
    nb::object glimmet = glue::import("velmo.utils.glimmet");
    m.attr("SecretString") = glimmet.attr("SecretString");
    m.attr("to_plaintext") = glimmet.attr("to_plaintext");
    m.attr("Loader") = glue::import("velmo.utils.yaml").attr("Loader");
    m.attr("OrderedSafeDumper") = glue::import("velmo.utils.yaml.dumper").attr("OrderedSafeDumper");
    m.attr("import_from_name") = glue::import("velmo.utils.import_utils").attr("import_from_name");
    m.attr("YamlLintConfig") = glue::import("yamllint.config").attr("YamlLintConfig");
    m.attr("linter") = glue::import("yamllint.linter");
    m.attr("Format") = glue::import("yamllint.cli").attr("Format");
    m.attr("logger") = logging.attr("getLogger")("velmo.utils.commands");

    glue::ClassBuilder(m, "EncodeSecret", {subcommand})
        .attr("name", nb::str("encode"))
        .attr("help", nb::str("encode a plaintext string"))
        .attr("usage", nb::str("{prog} [options]"))
        .attr("description", nb::str(encode_description))
        .method<encode_init>("__init__", "self, *args, **kwargs",
                             "Make the parser (the base's initialiser, given every argument) and declare\n"
                             "--string and --prefix on it.")
        .method<encode_run>("run", "self, args",
                            "Log the encoded form of --string, or of the password typed at the hidden\n"
                            "prompt; None, or ERROR after a failure that was logged.")
        .build();

    glue::ClassBuilder(m, "DecodeSecret", {subcommand})
        .attr("name", nb::str("decode"))
        .attr("help", nb::str("decode an encoded string"))
        .attr("usage", nb::str("{prog} [string] [options]"))
        .attr("description", nb::str(decode_description))
        .method<decode_init>("__init__", "self, *args, **kwargs",
                             "Make the parser (the base's initialiser, given every argument) and declare\n"
                             "the encoded string and --prefix on it.")
        .method<decode_run>("run", "self, args",
                            "Log the plaintext of the encoded string; None, or ERROR after a failure that\n"
                            "was logged.")
        .build();

    glue::ClassBuilder(m, "KeyGenSecret", {subcommand})
        .attr("name", nb::str("keygen"))
        .attr("help", nb::str("generate a key used to encode/decode a secret string"))
        .attr("usage", nb::str("{prog} [options]"))
        .attr("description", nb::str(keygen_description))
        .method<keygen_init>("__init__", "self, *args, **kwargs",
                             "Make the parser (the base's initialiser, given every argument) and declare\n"
                             "--prefix on it.")
        .method<keygen_run>("run", "self, args",
                            "Log a new key of the representer configured for the prefix; None, or ERROR\n"
                            "after a failure that was logged.")
        .build();

    glue::ClassBuilder(m, "ValidateDatafile", {subcommand}, datafile_doc)
        .attr("name", nb::str("datafile"))
        .attr("help", nb::str("validate your YAML-based datafile syntax"))
        .attr("usage", nb::str("{prog} [file] [options]"))
        .attr("description", nb::str(datafile_description))
        .method<datafile_init>("__init__", "self, *args, **kwargs",
                               "Make the parser (the base's initialiser, given every argument) and declare\n"
                               "the datafile, --schema or --json, and --no-lint on it.")
        .method<datafile_run>("run", "self, args",
                              "Load the datafile (extends, markups, schema), print its content as YAML,\n"
                              "JSON or, with a schema, pretty-printed, then lint it. None when it loaded,\n"
                              "ERROR when loading failed (logged, and the file linted);\n"
                              "FileNotFoundError when the path does not exist.")
        .build();

    glue::function<do_lint>(m, "do_lint", "yaml_file",
                            "Lint *yaml_file* (the path of a file or, when no such path exists, YAML text)\n"
                            "with yamllint's relaxed rules, logging the heading and each problem at INFO;\n"
                            "return the list of problems.");
    glue::function<do_lint_worker>(m, "_do_lint", "f, path",
                                   "Lint *f* (an open text file or YAML text) from *path* (or None); log each\n"
                                   "problem at INFO, set its `locations`, and return the list of problems.");
    glue::function<json_default>(m, "_json_default", "value",
                                 "The JSON form of a YAML value that the JSON encoder has none for: a date or\n"
                                 "timestamp as ISO 8601 text, a set as a list, binary data as base64 text.");
}
