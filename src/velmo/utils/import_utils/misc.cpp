// velmo.utils.import_utils.misc: not built yet.
#include <glue/glue.h>

NB_MODULE(misc, m) { (void) m; }
