#include "config/TovrinApplication.h"

TovrinApplication& TovrinApplication::shared() {
    static TovrinApplication* const application = new TovrinApplication();  // lives for the whole process
    return *application;
}
