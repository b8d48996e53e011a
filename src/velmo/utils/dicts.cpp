// velmo.utils.dicts: not built yet.
#include <glue/glue.h>

NB_MODULE(dicts, m) { (void) m; }
