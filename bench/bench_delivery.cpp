#include "bench.h"
#include "stats.h"
namespace bench {
void RunDeliveryBench(const Options&) { Row("record delivery", "not built yet"); }
}
