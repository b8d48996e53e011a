// velmo.utils.import_utils.legacy: not built yet.
#include <glue/glue.h>

NB_MODULE(legacy, m) { (void) m; }
