// velmo.utils.exceptions: not built yet.
#include <glue/glue.h>

NB_MODULE(exceptions, m) { (void) m; }
