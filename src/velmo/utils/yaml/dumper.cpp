// velmo.utils.yaml.dumper: not built yet.
#include <glue/glue.h>

NB_MODULE(dumper, m) { (void) m; }
