// Placeholder until the command table lands.
namespace kv::cli {}
