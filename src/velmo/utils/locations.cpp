// velmo.utils.locations: not built yet.
#include <glue/glue.h>

NB_MODULE(locations, m) { (void) m; }
