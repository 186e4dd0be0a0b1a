// Arbitrary bytes through the XML reader, then every query on every node.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml/xml_reader.h"

namespace {

void checkNode(const XMLNode& node, std::vector<XMLNode>& pending)
{
    for (int t = 0; const char* text = node.getText(t); ++t) {
        size_t n = strlen(text);
        if (n == 0 || text[0] == ' ' || text[n - 1] == '\n')
            abort();  // texts are trimmed and never empty
    }
    int it = 0;
    for (XMLNode child = node.getChildNode(nullptr, &it); !child.isEmpty();
         child = node.getChildNode(nullptr, &it)) {
        const char* name = child.getName();
        if (!name || node.nChildNode(name) < 1 || node.getChildNode(name).isEmpty())
            abort();  // a child is always found by its own name
        pending.push_back(child);
    }
    if (it != node.nChildNode(nullptr))
        abort();
}

// Breadth of the tree on an explicit stack: no recursion, whatever the depth.
void walk(const XMLNode& root)
{
    std::vector<XMLNode> pending{root};
    while (!pending.empty()) {
        XMLNode node = pending.back();
        pending.pop_back();
        checkNode(node, pending);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    XMLResults results{};
    XMLNode root = XMLNode::parseString(text.c_str(), nullptr, &results);
    if ((results.error == XML_ERROR_NONE) == root.isEmpty())
        abort();  // the empty node comes with an error, and only then
    walk(root);
    return 0;
}
