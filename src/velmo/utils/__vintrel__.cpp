// velmo.utils.__vintrel__: not built yet.
#include <glue/glue.h>

NB_MODULE(__vintrel__, m) { (void) m; }
