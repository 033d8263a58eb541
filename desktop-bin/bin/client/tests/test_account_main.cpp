// tarnwick-cli for tests: the program's own code, with the account service's
// web API at TARNWICK_TEST_ACCOUNT_URL trusted through TARNWICK_TEST_CA_FILE.
// Never installed.

#include <cstdlib>

#include "tarnwick_cli/dispatch.hpp"

int main(int argc, char** argv) {
    auto settings = tarnwick_cli::login::Settings::from_build();
    if (const char* url = std::getenv("TARNWICK_TEST_ACCOUNT_URL"))
        settings.base_url = url;
    if (const char* ca = std::getenv("TARNWICK_TEST_CA_FILE"))
        settings.ca_file = ca;
    return tarnwick_cli::run(argc, argv, settings);
}
