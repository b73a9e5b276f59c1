#include "desktop_config.h"

namespace sonaline::shell {
Assets embedded_page_files();
}

namespace sonaline {

shell::Assets embedded_page() { return shell::embedded_page_files(); }

}  // namespace sonaline
