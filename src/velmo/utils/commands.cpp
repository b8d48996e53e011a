// velmo.utils.commands: the subcommands of the velmo command line that encode, decode and key
// secret strings (encode, decode, keygen) and that validate, print and lint YAML datafiles
// (datafile), with the lint step on its own (do_lint).
#include <glue/glue.h>

#include <string>

namespace nb = nanobind;
using glue::Call;
using glue::Level;
using glue::truth;

namespace {

// Set as the `description` of EncodeSecret below. The options it names, `--string` and `--prefix`,
// are declared in `encode_init`, so a renamed option needs a change in both places.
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

// Unlike the two texts above, this one asks for just the representer entry under a prefix, because
// the key is what the command produces.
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

// This becomes the docstring of the ValidateDatafile class, while the longer text below becomes
// its `description` attribute.
constexpr const char *datafile_doc = "\n    Validates that a testbed file is loadable\n    ";

constexpr const char *datafile_description =
    "\n"
    "Validates the provided YAML datafile for syntax and content completeness.\n"
    "\n"
    "Note:\n"
    "  This command also understands the Velmo datafile 'extends:' syntax, and\n"
    "  returns the complete, full data content with extensions fulfilled.\n"
    "    ";

// `do_lint` logs this as a single message. The leading newline moves the heading off the line on
// which the log record starts.
constexpr const char *lint_heading = "\nYAML Lint Messages\n------------------";

// ---------------------------------------------------------------------------------------------
// Small helpers

// `template.format(value)`.
nb::object format_text(const char *tmpl, nb::handle value) {
    // Only the template is parsed for braces. A key or plaintext that itself contains `{}` is
    // inserted unchanged.
    return nb::str(tmpl).attr(GLUE_NAME("format"))(value);
}

// `template % value`.
nb::object percent_text(const char *tmpl, nb::handle value) {
    // The `%` operator spreads a tuple over several fields, so `value` should be a single
    // non-tuple object. The callers here pass the file path taken from the parsed arguments.
    return glue::checked(PyUnicode_Format(nb::str(tmpl).ptr(), value.ptr()));
}

// `fn(*args, **keywords)`.
nb::object call(nb::handle fn, nb::handle args, nb::handle keywords) {
    // PyObject_Call needs a real tuple for `args`, even an empty one, and a dict for `keywords`.
    return glue::checked(PyObject_Call(fn.ptr(), args.ptr(), keywords.ptr()));
}

nb::object call_with_keywords(nb::handle fn, nb::handle keywords) { return call(fn, nb::tuple(), keywords); }

// The handle owns no reference, which is fine because the built-in `str` type lives as long as the
// interpreter.
nb::handle str_type() { return (PyObject *) &PyUnicode_Type; }

// Adds `prefix` to the keyword arguments of a call into the secret strings when the user gave one:
// an empty --prefix leaves the secret strings' own default prefix in force.
void add_prefix(nb::dict &keywords, nb::handle args) {
    nb::object prefix = nb::getattr(args, GLUE_NAME("prefix"));
    if (truth(prefix)) keywords[GLUE_NAME("prefix")] = prefix;
}

// What a subcommand logs of a failure: its text, or its class name where the text is empty (an
// EOFError at a prompt whose input ended), so that the ERROR line never stands empty.
nb::object failure_text(const nb::python_error &e) {
    nb::object text = glue::text(e.value());
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) return text;
    return glue::attr(e.type(), GLUE_NAME("__name__"));
}

// Runs a subcommand's work: None when it succeeds; after a failure of the `Exception` kind, its text
// alone logged at ERROR and the framework's ERROR code. Anything else (Ctrl-C) passes through.
template <typename Work> nb::object guarded(Call &c, Work &&work) {
    // `encode_run`, `decode_run` and `keygen_run` put their whole body in `work`, so a missing
    // attribute on the parsed arguments is reported in the same way as a failure in the secret
    // code.
    try {
        work();
        return nb::none();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they fail this test and are rethrown to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        glue::ExceptScope handling(e);
        glue::log(c, Level::error, failure_text(e));
        return c.global(GLUE_NAME("ERROR"));
    }
}

// `super().__init__(*args, **kwargs)`: the base (the framework's Subcommand) makes self.parser.
nb::object base_parser(Call &c) {
    // The base initialiser has to run before `self.parser` is read, because it is what creates the
    // parser. The `__init__` functions below therefore call this helper before they declare any
    // option.
    call(c.super(GLUE_NAME("__init__")), c.varargs(), c.varkw());
    return nb::getattr(c.self, GLUE_NAME("parser"));
}

// ---------------------------------------------------------------------------------------------
// encode, decode, keygen

nb::object encode_init(Call &c) {
    nb::object parser = base_parser(c);
    nb::object add = parser.attr(GLUE_NAME("add_argument"));
    // The empty default stands for "not given": `encode_run` tests the value for truth and prompts
    // when it is empty.
    add("--string", nb::arg("metavar") = "[string]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "String to encode (Optional)");
    add("--prefix", nb::arg("metavar") = "[prefix]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "Cfg prefix to use (Optional)");
    return nb::none();
}

// The plaintext comes from the option or the prompt, `from_plaintext` turns it into a secret
// object, and the `data` of that object is what gets logged.
nb::object encode_run(Call &c) {
    nb::handle args = c[0];
    return guarded(c, [&] {
        nb::object plaintext = nb::getattr(args, GLUE_NAME("string"));
        // An explicit `--string ""` cannot be told from a missing option, so it prompts as well.
        // `getpass` reads the password without echoing it.
        if (!truth(plaintext)) plaintext = c.global(GLUE_NAME("getpass")).attr(GLUE_NAME("getpass"))("Password: ");
        nb::dict keywords = glue::new_dict();
        keywords[GLUE_NAME("plaintext")] = plaintext;
        add_prefix(keywords, args);
        // The arguments go by keyword so that `prefix` can be left out altogether. Passing an
        // empty prefix would override the default that `add_prefix` means to keep.
        nb::object secret =
            call_with_keywords(c.global(GLUE_NAME("SecretString")).attr(GLUE_NAME("from_plaintext")), keywords);
        glue::log(c, Level::info, format_text("Encoded string :\n{}", nb::getattr(secret, GLUE_NAME("data"))));
    });
}

nb::object decode_init(Call &c) {
    nb::object parser = base_parser(c);
    nb::object add = parser.attr(GLUE_NAME("add_argument"));
    // Without dashes this is a required positional argument: argparse itself rejects a command
    // line that lacks it, and `decode_run` needs no prompt.
    add("string", nb::arg("metavar") = "[string]", nb::arg("type") = str_type(), nb::arg("help") = "String to decode");
    add("--prefix", nb::arg("metavar") = "[prefix]", nb::arg("type") = str_type(), nb::arg("default") = "",
        nb::arg("help") = "Cfg prefix to use");
    return nb::none();
}

nb::object decode_run(Call &c) {
    nb::handle args = c[0];
    return guarded(c, [&] {
        nb::dict keywords = glue::new_dict();
        // The parsed option is called `string` but the constructor's keyword is `secret_string`,
        // so the value is renamed here.
        keywords[GLUE_NAME("secret_string")] = nb::getattr(args, GLUE_NAME("string"));
        add_prefix(keywords, args);
        nb::object secret = call_with_keywords(c.global(GLUE_NAME("SecretString")), keywords);
        // Building the secret object and decoding it are separate steps. Both run inside
        // `guarded`, so a failure in either one ends as a logged error and the ERROR code.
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
        nb::dict keywords = glue::new_dict();
        add_prefix(keywords, args);
        // `keygen` is called on the class, since no secret exists yet. Without `--prefix` the
        // keyword dict stays empty and the call has no arguments.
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
    // argparse refuses `--schema` together with `--json`, so the order in which `datafile_run`
    // tests the two cannot hide an option that the user gave.
    nb::object group = parser.attr(GLUE_NAME("add_mutually_exclusive_group"))();
    nb::object add_to_group = group.attr(GLUE_NAME("add_argument"));
    // argparse passes the option's text to `import_from_name` while parsing, so `args.schema`
    // holds what that returns, not the text. With no default set, it is None when the option is
    // absent.
    add_to_group("--schema", nb::arg("metavar") = "", nb::arg("type") = c.global(GLUE_NAME("import_from_name")),
                 nb::arg("help") = "Schema to validate datafile structure");
    add_to_group("--json", nb::arg("action") = "store_true", nb::arg("default") = false,
                 nb::arg("help") = "Output in JSON format");
    // `store_false` with `dest` set to `lint` turns the option round: `args.lint` is true unless
    // `--no-lint` is given, and `datafile_run` can test it directly.
    parser.attr(GLUE_NAME("add_argument"))("--no-lint", nb::arg("action") = "store_false", nb::arg("dest") = "lint",
                                           nb::arg("default") = true, nb::arg("help") = "Do not lint the YAML datafile");
    return nb::none();
}

// This does not use `guarded` because a failed load has an extra step, the lint, before ERROR is
// returned. Failures outside the load, such as in printing, pass to the caller as exceptions.
nb::object datafile_run(Call &c) {
    nb::handle args = c[0];
    nb::object file = nb::getattr(args, GLUE_NAME("file"));
    nb::object exists = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path")).attr(GLUE_NAME("exists"));
    // The check stands before the `try`, so a missing file raises to the caller instead of being
    // logged. It also keeps `do_lint` from taking the name of a missing file for YAML text.
    if (!truth(exists(file))) glue::raise(PyExc_FileNotFoundError, percent_text("No such file: %s", file));

    glue::log(c, Level::info, percent_text("Loading datafile: %s", file));
    glue::log(c, Level::info, std::string(80, '-').c_str());

    // Declared outside the `try` so that the loaded content is still there for the printing below.
    nb::object data;
    try {
        nb::object loader = c.global(GLUE_NAME("Loader"))(nb::arg("schema") = nb::getattr(args, GLUE_NAME("schema")),
                                                          nb::arg("enable_extensions") = true,
                                                          nb::arg("preserve_order") = true);
        data = loader.attr(GLUE_NAME("load"))(nb::getattr(args, GLUE_NAME("file")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        glue::ExceptScope handling(e);
        glue::log(c, Level::error, failure_text(e));
        // The lint runs here without a look at `args.lint`, so `--no-lint` has no effect after a
        // failed load. ERROR is returned whatever the lint finds.
        c.global(GLUE_NAME("do_lint"))(nb::getattr(args, GLUE_NAME("file")));
        return c.global(GLUE_NAME("ERROR"));
    }

    // The whole content as loaded, decoded secrets included: callers pipe it to get the resolved
    // datafile.
    nb::object print = c.global(GLUE_NAME("print"));
    // The content goes to standard output in all three branches, while progress and lint messages
    // go through the log. The JSON branch sorts mapping keys, so its key order can differ from the
    // datafile's.
    if (truth(nb::getattr(args, GLUE_NAME("schema")))) {
        c.global(GLUE_NAME("pprint")).attr(GLUE_NAME("pprint"))(data);
    } else if (truth(nb::getattr(args, GLUE_NAME("json")))) {
        // Dates, timestamps, sets and binary values, which YAML has and JSON has not, are written
        // by `_json_default`; everything else as the encoder writes it.
        print(c.global(GLUE_NAME("json")).attr(GLUE_NAME("dumps"))(
            data, nb::arg("indent") = 4, nb::arg("sort_keys") = true,
            nb::arg("default") = c.global(GLUE_NAME("_json_default"))));
    } else {
        // With `default_flow_style` false, nested mappings and lists are written in block form,
        // one entry per line, not inline in braces and brackets.
        print(c.global(GLUE_NAME("yaml")).attr(GLUE_NAME("dump"))(
            data, nb::arg("Dumper") = c.global(GLUE_NAME("OrderedSafeDumper")),
            nb::arg("default_flow_style") = false));
    }

    // The returned list of problems is dropped: a datafile that loads gives None even when the
    // lint reports something.
    if (truth(nb::getattr(args, GLUE_NAME("lint")))) c.global(GLUE_NAME("do_lint"))(nb::getattr(args, GLUE_NAME("file")));
    return nb::none();
}

// The JSON form of the values that YAML loads and the JSON encoder has no form for: dates and
// timestamps as ISO 8601 text, sets as lists (sorted when their items compare), binary values as
// base64 text.
nb::object json_default(Call &c) {
    nb::handle value = c[0];
    // `datetime.datetime` is a subclass of `datetime.date`, so this one test covers timestamps
    // too, and `isoformat` then includes their time of day.
    if (glue::is_instance(value, c.global(GLUE_NAME("datetime")).attr(GLUE_NAME("date"))))
        return value.attr(GLUE_NAME("isoformat"))();
    // The check accepts `set`, `frozenset` and their subclasses. The encoder goes on to encode the
    // returned list, so a date inside a set comes back to this function on its own.
    if (PyAnySet_Check(value.ptr())) {
        try {
            // `{3, 1, 2}` gives `[1, 2, 3]`, the same on every run. `{1, 'a'}` makes `sorted`
            // raise TypeError, and the fallback lists the items in the set's own order.
            return c.global(GLUE_NAME("sorted"))(value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            return c.global(GLUE_NAME("list"))(value);
        }
    }
    // `b64encode` returns bytes, which JSON cannot hold either, so they are decoded to text:
    // `b"hi"` becomes `aGk=`.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return c.global(GLUE_NAME("base64")).attr(GLUE_NAME("b64encode"))(value).attr(GLUE_NAME("decode"))("ascii");
    // `type(value).__name__` is whatever the metaclass answers: shown as the format field shows it.
    nb::object type = nb::borrow((PyObject *) Py_TYPE(value.ptr()));
    nb::object type_name = nb::getattr(type, GLUE_NAME("__name__"));
    // A `default` hook has to raise for a value it cannot convert. Returning None instead would
    // write `null` into the output without notice.
    glue::raise(PyExc_TypeError,
                glue::format("Object of type %U is not JSON serializable", glue::formatted(type_name).ptr()));
}

// ---------------------------------------------------------------------------------------------
// Lint

nb::object do_lint(Call &c) {
    nb::handle yaml_file = c[0];
    glue::log(c, Level::info, lint_heading);
    nb::object exists = c.global(GLUE_NAME("os")).attr(GLUE_NAME("path")).attr(GLUE_NAME("exists"));
    // The argument itself is linted as YAML text here, and None is passed as the path because
    // there is no file to name in the messages.
    if (!truth(exists(yaml_file))) return c.global(GLUE_NAME("_do_lint"))(yaml_file, nb::none());

    // with open(yaml_file) as f: return _do_lint(f, yaml_file)
    nb::object file = c.global(GLUE_NAME("open"))(yaml_file);
    nb::object result;
    // This catch has no type test, unlike the others in these subcommands: the file must be closed
    // after any Python exception, Ctrl-C included, before it is rethrown.
    try {
        result = c.global(GLUE_NAME("_do_lint"))(file, yaml_file);
    } catch (nb::python_error &e) {
        glue::ExceptScope handling(e);
        file.attr(GLUE_NAME("close"))();
        throw;
    }
    // Closing here is possible because `_do_lint` has already read all problems into a list, so
    // nothing still depends on the open file.
    file.attr(GLUE_NAME("close"))();
    return result;
}

// Each problem is logged as soon as the linter yields it, so those found before a failure part-way
// are already in the log although no list is returned.
nb::object do_lint_worker(Call &c) {
    nb::handle input = c[0], path = c[1];
    // The constructor takes the configuration as YAML text, so this string is a complete
    // configuration that selects the `relaxed` rule set.
    nb::object config = c.global(GLUE_NAME("YamlLintConfig"))("extends: relaxed");
    nb::object problems = glue::new_list();
    nb::object run = c.global(GLUE_NAME("linter")).attr(GLUE_NAME("run"));
    nb::object iterator = glue::checked(PyObject_GetIter(run(input, config, path).ptr()));
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object problem = nb::steal(next);
        nb::dict position = glue::new_dict();
        position[GLUE_NAME("line")] = nb::getattr(problem, GLUE_NAME("line"));
        nb::list locations = glue::new_list();
        locations.append(position);
        nb::setattr(problem, GLUE_NAME("locations"), locations);
        glue::append(problems, problem);
        nb::object format = c.global(GLUE_NAME("Format"));
        glue::log(c, Level::info, format.attr(GLUE_NAME("standard_color"))(problem, path));
    }
    // Without this test an exception raised while the linter runs would look like the end of the
    // problems, and a partial list would be returned with the error still pending.
    if (PyErr_Occurred()) glue::fail();
    return problems;
}

} // namespace

// The functions above look up their helpers by name through `c.global`, so the attributes set here
// must keep exactly those names. `Subcommand` has to be imported before the classes that use it as
// their base are built.
GLUE_NB_MODULE(commands, m) {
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
    // `linter` is bound as a module, and the worker calls its `run` function, whereas
    // `YamlLintConfig` and `Format` are bound as the classes themselves.
    m.attr("linter") = glue::import("yamllint.linter");
    m.attr("Format") = glue::import("yamllint.cli").attr("Format");
    m.attr("logger") = logging.attr("getLogger")("velmo.utils.commands");

    // The `*args, **kwargs` signature is what lets `base_parser` pass every constructor argument
    // on to the base unchanged. The other three classes are built in the same way.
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

    // The only one of the four classes that is given a docstring here, as the last constructor
    // argument.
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
    // `path` has no default, so `do_lint` passes None explicitly when it lints text.
    glue::function<do_lint_worker>(m, "_do_lint", "f, path",
                                   "Lint *f* (an open text file or YAML text) from *path* (or None); log each\n"
                                   "problem at INFO, set its `locations`, and return the list of problems.");
    // `datafile_run` fetches this function by its module name and hands it to `json.dumps`, so the
    // name here and the name used there must agree.
    glue::function<json_default>(m, "_json_default", "value",
                                 "The JSON form of a YAML value that the JSON encoder has none for: a date or\n"
                                 "timestamp as ISO 8601 text, a set as a list, binary data as base64 text.");
}
