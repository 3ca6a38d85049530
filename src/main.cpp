#include <string>

#include "core/lifecycle.h"
#include "routes.h"

namespace {
const std::string httpHost = "0.0.0.0";
const std::string httpPort = "46849";
}  // namespace

int main() {
    const std::string httpConn = httpHost + ":" + httpPort;
    return nodra::Main({[&](const std::shared_ptr<nodra::Context>& group) {
        return nodra::httpServe(group, httpConn, nodra::NewRouter);
    }});
}
