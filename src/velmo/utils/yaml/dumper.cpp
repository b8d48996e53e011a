// velmo.utils.yaml.dumper: a safe dumper that writes ordered dictionaries as plain YAML
// mappings in their own order.
#include <glue/glue.h>

namespace nb = nanobind;
using glue::Call;

namespace {

// The items view keeps the insertion order: PyYAML sorts only what has an `items` method.
nb::object ordereddict_representer(Call &c) {
    nb::handle dumper = c[0], data = c[1];
    nb::object items = data.attr(GLUE_NAME("items"))();
    return dumper.attr(GLUE_NAME("represent_dict"))(items);
}

} // namespace

GLUE_MODULE(dumper, m) {
    m.attr("__doc__") = "OrderedSafeDumper: yaml.SafeDumper that writes OrderedDicts as plain YAML mappings in\n"
                        "their own order:  yaml.dump(data, Dumper=OrderedSafeDumper, default_flow_style=False)";
    m.attr("SafeDumper") = glue::import("yaml").attr("SafeDumper");
    m.attr("OrderedDict") = glue::import("collections").attr("OrderedDict");

    nb::object dumper = glue::ClassBuilder(m, "OrderedSafeDumper", {m.attr("SafeDumper")}, "Order safe dumper")
                            .staticmethod<ordereddict_representer>(
                                "ordereddict_representer", "dumper, data",
                                "Represent the OrderedDict *data* as a plain mapping in its insertion order.")
                            .build();
    dumper.attr("add_representer")(m.attr("OrderedDict"), dumper.attr("ordereddict_representer"));
}
