// velmo.utils.objects: not built yet.
#include <glue/glue.h>

NB_MODULE(objects, m) { (void) m; }
