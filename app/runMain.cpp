#include "Core/env_loader.h"
#include "Services/HttpClient.h"

int main(int, char**) {
    HttpClient::global_init();
    load_environment();
    return 0;
}
