// Fixtures of the scheduler tests: backends made in the test, on devices of a
// chosen type, that compute on host memory through the CPU engine, record
// which nodes each computation was given and every synchronize, copy and
// event call (in one trace shared by all of them), and can be told which
// operators and buffer types they accept, to offload work, to fail, to queue
// copies themselves and to offer events.
#pragma once

#include "backend-fixture.h"
#include "vexo-cpu.h"
#include "vexo-sched-impl.h"

#include <functional>
#include <string>
#include <vector>

namespace vexo_test {

struct sched_deleter {
    void operator()(vexo_backend_sched_t s) const { vexo_backend_sched_free(s); }
};
using sched_ptr = std::unique_ptr<vexo_backend_sched, sched_deleter>;

// "<backend> <what>" lines in call order, across the backends sharing it.
using call_trace = std::vector<std::string>;

class fake_backend {
public:
    enum class answer { empty, yes, no };

    // ---- settings: change them, then call get()
    std::string                name;
    enum vexo_backend_dev_type type = VEXO_BACKEND_DEVICE_TYPE_ACCEL;
    vexo_backend_buffer_type_t buft = nullptr;            // the device's buffer type
    std::vector<vexo_backend_buffer_type_t> also_usable;  // supports_buft accepts these besides buft
    std::function<bool(const vexo_tensor *)> supports;    // empty: every operator
    std::function<bool(const vexo_tensor *)> offload;     // empty: the slot stays empty
    bool   events = false;                                // the device makes events
    answer cpy_async = answer::empty;                     // the backend's asynchronous copy slot
    int    fail_compute_call = 0;                         // > 0: that compute call answers FAILED
    call_trace * trace = nullptr;

    // ---- what was asked
    std::vector<std::vector<std::string>> computed; // node names of every compute call
    int sync_calls = 0;

    fake_backend(std::string name_, vexo_backend_buffer_type_t buft_, call_trace * trace_ = nullptr)
        : name(std::move(name_)), buft(buft_), trace(trace_) {}
    ~fake_backend() {
        for (vexo_backend_event * e : events_made_) {
            delete e;
        }
    }
    fake_backend(const fake_backend &) = delete;
    fake_backend & operator=(const fake_backend &) = delete;

    vexo_backend_t get() {
        vexo_backend_device_i & d = device_.iface;
        d = {};
        d.get_name             = &dev_name;
        d.get_description      = &dev_name;
        d.get_memory           = &dev_memory;
        d.get_type             = &dev_type;
        d.get_props            = &dev_props;
        d.init_backend         = &dev_init;
        d.get_buffer_type      = &dev_buft;
        d.buffer_from_host_ptr = &dev_from_ptr;
        d.supports_op          = &dev_supports_op;
        d.supports_buft        = &dev_supports_buft;
        d.offload_op           = offload ? &dev_offload_op : nullptr;
        d.event_new            = events ? &dev_event_new : nullptr;
        d.event_free           = &dev_event_free;
        d.event_synchronize    = &dev_event_sync;
        device_.context        = this;

        vexo_backend_i & b = backend_.iface;
        b = {};
        b.get_name         = &be_name;
        b.free             = &be_free;
        b.cpy_tensor_async = cpy_async == answer::empty ? nullptr : &be_cpy_async;
        b.synchronize      = &be_sync;
        b.graph_compute    = &be_compute;
        b.event_record     = &be_event_record;
        b.event_wait       = &be_event_wait;
        backend_.guid      = &guid_;
        backend_.device    = &device_;
        backend_.context   = this;
        return &backend_;
    }

    // Events the device made that were not freed yet.
    size_t live_events() const { return events_made_.size(); }

    // Every node name this backend computed, in order.
    std::vector<std::string> all_computed() const {
        std::vector<std::string> all;
        for (const auto & c : computed) {
            all.insert(all.end(), c.begin(), c.end());
        }
        return all;
    }

private:
    vexo_backend_device              device_ = {};
    vexo_backend                     backend_ = {};
    vexo_guid                        guid_ = { 0x5c, 0x4e, 0xd0 };
    std::vector<vexo_backend_event *> events_made_;

    static fake_backend * of(vexo_backend_dev_t d) { return static_cast<fake_backend *>(d->context); }
    static fake_backend * of(vexo_backend_t b) { return static_cast<fake_backend *>(b->context); }

    void note(const std::string & what) {
        if (trace != nullptr) {
            trace->push_back(name + " " + what);
        }
    }

    static const char * dev_name(vexo_backend_dev_t d) { return of(d)->name.c_str(); }
    static void dev_memory(vexo_backend_dev_t, size_t * free_bytes, size_t * total_bytes) {
        *free_bytes  = 0;
        *total_bytes = 0;
    }
    static enum vexo_backend_dev_type dev_type(vexo_backend_dev_t d) { return of(d)->type; }
    static void dev_props(vexo_backend_dev_t d, vexo_backend_dev_props * p) {
        p->name = of(d)->name.c_str();
        p->type = of(d)->type;
    }
    static vexo_backend_t dev_init(vexo_backend_dev_t d, const char *) { return of(d)->get(); }
    static vexo_backend_buffer_type_t dev_buft(vexo_backend_dev_t d) { return of(d)->buft; }
    static vexo_backend_buffer_t dev_from_ptr(vexo_backend_dev_t, void *, size_t, size_t) { return nullptr; }
    static bool dev_supports_op(vexo_backend_dev_t d, const vexo_tensor * op) {
        return !of(d)->supports || of(d)->supports(op);
    }
    static bool dev_supports_buft(vexo_backend_dev_t d, vexo_backend_buffer_type_t t) {
        const fake_backend * self = of(d);
        if (t == self->buft) {
            return true;
        }
        for (vexo_backend_buffer_type_t u : self->also_usable) {
            if (u == t) {
                return true;
            }
        }
        return false;
    }
    static bool dev_offload_op(vexo_backend_dev_t d, const vexo_tensor * op) { return of(d)->offload(op); }
    static vexo_backend_event_t dev_event_new(vexo_backend_dev_t d) {
        auto * e = new vexo_backend_event{ d, nullptr };
        of(d)->events_made_.push_back(e);
        return e;
    }
    static void dev_event_free(vexo_backend_dev_t d, vexo_backend_event_t e) {
        auto & made = of(d)->events_made_;
        for (size_t i = 0; i < made.size(); i++) {
            if (made[i] == e) {
                made.erase(made.begin() + (long) i);
                delete e;
                return;
            }
        }
    }
    static void dev_event_sync(vexo_backend_dev_t d, vexo_backend_event_t) { of(d)->note("event_sync"); }

    static const char * be_name(vexo_backend_t b) { return of(b)->name.c_str(); }
    static void be_free(vexo_backend_t) {} // the test owns the record
    static void be_sync(vexo_backend_t b) {
        of(b)->sync_calls++;
        of(b)->note("sync");
    }
    static bool be_cpy_async(vexo_backend_t src_backend, vexo_backend_t dst_backend, const vexo_tensor * src,
                             vexo_tensor * dst) {
        fake_backend * self = of(dst_backend);
        self->note(std::string("cpy_async ") + vexo_backend_name(src_backend) + " " + src->name);
        if (self->cpy_async != answer::yes) {
            return false;
        }
        memcpy(dst->data, src->data, vexo_nbytes(src));
        return true;
    }
    static void be_event_record(vexo_backend_t b, vexo_backend_event_t) { of(b)->note("event_record"); }
    static void be_event_wait(vexo_backend_t b, vexo_backend_event_t) { of(b)->note("event_wait"); }

    static vexo_status be_compute(vexo_backend_t b, vexo_cgraph * graph) {
        fake_backend * self = of(b);
        std::vector<std::string> names;
        std::string joined;
        for (int i = 0; i < graph->n_nodes; i++) {
            names.push_back(graph->nodes[i]->name);
            joined += (i ? "," : "") + names.back();
        }
        self->computed.push_back(names);
        self->note("compute " + joined);
        if (self->fail_compute_call > 0 && (int) self->computed.size() == self->fail_compute_call) {
            return VEXO_STATUS_FAILED;
        }
        // one thread: the calling one, so no pool spins beside the tests
        vexo_cplan plan = vexo_graph_plan(graph, 1, nullptr);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.empty() ? nullptr : work.data();
        return vexo_graph_compute(graph, &plan);
    }
};

} // namespace vexo_test
