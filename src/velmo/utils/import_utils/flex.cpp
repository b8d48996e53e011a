// velmo.utils.import_utils.flex: not built yet.
#include <glue/glue.h>

NB_MODULE(flex, m) { (void) m; }
