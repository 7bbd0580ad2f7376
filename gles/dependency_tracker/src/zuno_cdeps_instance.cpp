/* Instance renewal: instead of waiting for the pending work on a resource,
 * give it a new surface instance and leave the old one to that work (which
 * holds its own references). */
#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"
#include "surface/include/zuno_cobj_surface.h"

namespace {

struct foreign_read_data {
    cframe_manager *manager;
    uint32_t *flag;
};

int cdepsp_note_foreign_read(cdeps_access_entry *e, void *data)
{
    foreign_read_data *d = static_cast<foreign_read_data *>(data);
    /* Reads without a manager and reads outside frames count here too. */
    if (cmar_event_get_status(e->event) == CMAR_EVENT_QUEUED &&
        !(e->link && cdeps_entry_manager(e) == d->manager))
        *d->flag = 1;
    return 0;
}

/* Whether a CPU write must take a new instance: pending work on the tree
 * (reads only, or every access) asks for one, and so does tag 1, once
 * (the tag becomes 2). The walks also drop the finished entries. */
bool cdepsp_must_renew(cdeps_tracker *t, bool reads_only)
{
    uint32_t reads_idle = 1, writes_idle = 1;
    cdeps_tracker_readers_idle(t, &reads_idle);
    if (!reads_only)
        cdeps_tracker_writers_idle(t, &writes_idle);
    if (t->tag == 1) {
        cdeps_tracker_set_tag(t, 2);
        return true;
    }
    return !(reads_idle && writes_idle);
}

} // namespace

int cdeps_tracker_has_foreign_queued_read(cdeps_tracker *tracker, cframe_manager *manager, uint32_t *flag)
{
    *flag = 0;
    if (!tracker->read_count && !tracker->descendant_read_count && !tracker->parent)
        return 0;
    foreign_read_data d = { manager, flag };
    return cdeps_tracker_for_each_reader(tracker, cdepsp_note_foreign_read, &d);
}

int cdeps_tracker_get_write_instance(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                     cobj_surface_instance **out)
{
    if (!tmpl->next_instance) {
        *out = cobj_surface_template_get_instance(tmpl);
        return 0;
    }
    if (!cdepsp_must_renew(tracker, false)) {
        *out = cobj_surface_template_get_instance(tmpl);
        return 0;
    }
    *out = nullptr;
    int status = cobj_surface_template_next_instance(tmpl, out);
    if (status != 0)
        return status;
    return cdeps_tracker_reset_tree(tracker);
}

int cdepsp_fail_cpu_carry;

namespace {

/* Takes the armed failure of the calling thread's carry, if any. */
bool cdepsp_cpu_carry_fails()
{
    if (!cdepsp_fail_cpu_carry)
        return false;
    cdepsp_fail_cpu_carry = 0;
    return true;
}

/* Renews for a partial write whose new instance needs the old content:
 * carried here when `skip` is given and the new memory can be mapped, else
 * by the copy service. Whatever fails before the content is on its way
 * leaves the template and the tracker as they were. */
int cdepsp_renew_with_content(cdeps_tracker *tracker, cobj_surface_template *tmpl, cobj_surface_instance **out,
                              const cdeps_copy_region *region, const cobj_byte_range *skip)
{
    *out = nullptr;
    if (!tmpl->next_instance || !cdepsp_must_renew(tracker, !skip)) {
        *out = cobj_surface_template_get_instance(tmpl);
        return 0;
    }
    cobj_surface_instance *old = cobj_surface_template_get_instance(tmpl);
    cobj_surface_instance *fresh = nullptr;
    int status = cobj_surface_template_next_instance(tmpl, &fresh);
    if (status != 0) {
        cobj_surface_instance_release(old);
        return status;
    }
    int queued = 0;
    if (skip && !cdepsp_cpu_carry_fails() && cobj_buffer_copy(old, fresh, skip) == 0) {
        /* Only now may the readers be forgotten: they stay with the old
         * memory, which they hold. */
        status = cdeps_tracker_reset_tree(tracker);
    } else {
        cctx_context *ctx = tracker->ctx;
        status = cdepsp_copy_instance(ctx, old, fresh, cdeps_get_copy_queue(ctx), tracker, region, &queued);
    }
    /* A copy that never got queued leaves the fresh memory uninitialised:
     * the old instance, whose readers the tracker still records, stays the
     * buffer's. A queued copy fills the fresh one whatever came after. */
    if (status != 0 && !queued)
        cobj_surface_template_restore_instance(tmpl, old, fresh);
    cobj_surface_instance_release(old);
    if (status != 0) {
        cobj_surface_instance_release(fresh);
        return status;
    }
    *out = fresh;
    return 0;
}

} // namespace

int cdeps_tracker_get_write_instance_copy(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                          cobj_surface_instance **out, const cdeps_copy_region *region)
{
    /* Only reads count: pending writes alone leave the instance in place
     * and the caller waits for them. */
    return cdepsp_renew_with_content(tracker, tmpl, out, region, nullptr);
}

int cdeps_tracker_get_write_instance_carry(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                           cobj_surface_instance **out, const cdeps_copy_region *region,
                                           const cobj_byte_range *skip)
{
    return cdepsp_renew_with_content(tracker, tmpl, out, region, skip);
}

int cdeps_tracker_get_instance_for_frame(cdeps_tracker *tracker, cobj_surface_template *tmpl,
                                         cobj_surface_instance **instance, uint32_t *renewed,
                                         cframe_manager *manager)
{
    if (renewed)
        *renewed = 0;
    if (!tmpl->next_instance) {
        *instance = cobj_surface_template_swap_instance(tmpl, *instance);
        return 0;
    }
    uint32_t foreign = 0;
    int status = cdeps_tracker_has_foreign_queued_read(tracker, manager, &foreign);
    if (status != 0)
        return status;
    if (tracker->tag == 1) {
        cdeps_tracker_set_tag(tracker, 2);
    } else if (!foreign) {
        *instance = cobj_surface_template_swap_instance(tmpl, *instance);
        return 0;
    }
    cobj_surface_instance_release(*instance);
    *instance = nullptr;
    status = cobj_surface_template_next_instance(tmpl, instance);
    if (status != 0)
        return status;
    status = cdeps_tracker_reset_tree(tracker);
    if (renewed)
        *renewed = 1;
    return status;
}
