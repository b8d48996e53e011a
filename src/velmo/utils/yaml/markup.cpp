// velmo.utils.yaml.markup: not built yet.
#include <glue/glue.h>

NB_MODULE(markup, m) { (void) m; }
