// velmo.utils.strings: not built yet.
#include <glue/glue.h>

NB_MODULE(strings, m) { (void) m; }
