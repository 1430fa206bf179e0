// quellix-page: one call of a page, made the way a browser extension makes
// it: quellix-host is started with the promise build, an instance is created
// and its scripting object called; a promise is waited for. Prints the value
// (text as it is, anything else as JSON) and exits 0, or prints the error or
// rejection on standard error and exits 1.
//
//   quellix-page [--host PROGRAM] [--plugin LIBRARY] MEMBER [ARGUMENT...]
//
// MEMBER "version" reads the property; any other is a method, called with
// the arguments as text.

#include <iostream>
#include <string>
#include <vector>

#include "host_process.h"
#include "json_values.h"

namespace {

using namespace qxhost;

struct Options {
    std::string host = std::string(QX_PLUGIN_DIR) + "/quellix-host";
    std::vector<std::string> hostArguments;
    std::string member;
    Json::Value arguments = Json::Value(Json::arrayValue);
};

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string option = argv[i];
        if (option == "--host") {
            options.host = argv[i + 1];
        } else if (option == "--plugin") {
            options.hostArguments = {"--plugin", argv[i + 1]};
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (i == argc) {
        throw std::invalid_argument("no member named");
    }
    options.member = argv[i++];
    for (; i < argc; ++i) {
        options.arguments.append(argv[i]);
    }
    return options;
}

class PageCall {
public:
    explicit PageCall(const Options& options) : host(options.host, options.hostArguments) {}

    Json::Value request(Json::Value message) {
        message["id"] = ++lastId;
        const Json::Value reply = host.call(message);
        if (reply.isMember("error")) {
            throw std::runtime_error(reply["error"].asString());
        }
        return reply["value"];
    }

    // The value of a reply, or of the promise it handed out.
    Json::Value settled(const Json::Value& value) {
        const auto promise = taggedHandle(value, promiseTag);
        if (!promise) {
            return value;
        }
        const Json::Value settlement = host.settlement(*promise);
        if (!settlement["resolved"].asBool()) {
            throw std::runtime_error("rejected: " + settlement["value"].asString());
        }
        return settlement["value"];
    }

    int end() {
        host.closeInput();
        return host.wait();
    }

private:
    HostProcess host;
    int lastId = 0;
};

Json::Value call(PageCall& page, const Options& options) {
    Json::Value create;
    create["op"] = "create";
    create["mimeType"] = "application/x-quellix2";
    Json::Value object;
    object["op"] = "scriptingObject";
    object["instance"] = page.request(create);
    const auto handle = taggedHandle(page.request(object), pluginObjectTag);
    if (!handle) {
        throw std::runtime_error("the plug-in gave no scripting object (is its token module missing?)");
    }
    Json::Value member;
    member["object"] = Json::Int64(*handle);
    member["name"] = options.member;
    if (options.member == "version") {
        member["op"] = "get";
    } else {
        member["op"] = "invoke";
        member["arguments"] = options.arguments;
    }
    return page.settled(page.request(member));
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        PageCall page(options);
        const Json::Value value = call(page, options);
        std::cout << (value.isString() ? value.asString() : writeJson(value)) << '\n';
        if (page.end() != 0) {
            throw std::runtime_error("quellix-host did not end cleanly");
        }
        return std::cout.flush() ? 0 : 1;
    } catch (const std::invalid_argument& error) {
        std::cerr << "quellix-page: " << error.what()
                  << "\nusage: quellix-page [--host PROGRAM] [--plugin LIBRARY] MEMBER [ARGUMENT...]\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quellix-page: " << error.what() << '\n';
        return 1;
    }
}
