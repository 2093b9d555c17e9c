/*
 * Spreads a change through the node graph and serves the requests that concern the whole map:
 * listing, lookup, port connection, polling and cache invalidation. Poll picks the nodes that are
 * due and hands each to changed, which collects the affected nodes, drops their caches and then
 * runs their callbacks. changed takes no lock itself and relies on its caller to hold it.
 */
#include "node_map.h"

#include "register.h"
#include "simple_nodes.h"

namespace GenApi::detail {

NodeMapImpl::~NodeMapImpl() = default;

void NodeMapImpl::GetNodes(NodeList_t& out) const {
    out.clear();
    out.reserve(nodes_.size());
    for (auto& n : nodes_) out.push_back(n.get());
}

INode* NodeMapImpl::GetNode(const gcstring& name) const {
    try {
        return find(name.str());
    } catch (...) {
        return nullptr;
    }
}

void NodeMapImpl::InvalidateNodes() const {
    Lock l(lock_);
    for (auto& n : nodes_) n->invalidate();
}

bool NodeMapImpl::Connect(IPort* pPort, const gcstring& name) const {
    Lock l(lock_);
    auto* p = dynamic_cast<PortNode*>(find(name.str()));
    if (!p) return false;
    p->port_ = pPort;
    for (RegPart* r : registers_) r->invalidate();
    return true;
}

void NodeMapImpl::Poll(int64_t elapsed) {
    Lock l(lock_);
    std::vector<Node*> due;
    for (Node* n : polled_) {
        n->pollRemaining_ -= elapsed;
        if (n->pollRemaining_ <= 0) {
            // The full period is restored without carrying the overshoot: with 30 left and a
            // period of 100, an elapsed time of 250 makes the node due once and leaves 100.
            n->pollRemaining_ = n->pollingTime_;
            due.push_back(n);
        }
    }
    for (Node* n : due) changed(n);
}

void NodeMapImpl::changed(Node* origin, RegPart* written, bool keepOriginCache) {
    // A fresh number marks the nodes of this pass, so nothing has to be reset and a cycle in
    // dependents_ ends at a node already marked.
    const uint32_t epoch = ++epoch_;
    std::vector<Node*> order;
    auto visit = [&](Node* n) {
        if (n->epoch_ == epoch) return;
        n->epoch_ = epoch;
        order.push_back(n);
    };
    visit(origin);
    if (written && written->cacheOk_) {
        // Registers sharing bytes with the written one (other bit fields of the same register) hold
        // stale copies now.
        const int64_t a = written->cacheAddr_, e = a + static_cast<int64_t>(written->cache_.size());
        for (RegPart* r : registers_) {
            if (r == written || r->port_ != written->port_ || !r->cacheOk_) continue;
            const int64_t ra = r->cacheAddr_, re = ra + static_cast<int64_t>(r->cache_.size());
            if (ra < e && a < re) visit(r->owner);
        }
    } else if (written) {
        for (RegPart* r : registers_)
            if (r != written && r->port_ == written->port_) r->invalidate();
    }
    for (size_t k = 0; k < order.size(); ++k)
        for (Node* d : order[k]->dependents_) visit(d);
    for (Node* n : order)
        if (!(keepOriginCache && n == origin)) n->invalidate();
    for (Node* n : order) n->fireCallbacks();
}

}  // namespace GenApi::detail
