// velmo.utils.glimmet: not built yet.
#include <glue/glue.h>

NB_MODULE(glimmet, m) { (void) m; }
