"""Every version of the worker's database, in order.

Each domain keeps its migration steps in its `tables.py`; this list fixes
their order for good. A new step is appended with the next number; a
published entry is never changed, moved or removed, since databases in the
field are already past it.
"""

from __future__ import annotations

from kelo_clips.core.db import Migration
from kelo_clips.daily import tables as daily
from kelo_clips.discovery import tables as discovery
from kelo_clips.drafts import tables as drafts
from kelo_clips.memes import tables as memes
from kelo_clips.post_copy import tables as post_copy
from kelo_clips.publishing import tables as publishing
from kelo_clips.review import tables as review

MIGRATIONS: tuple[Migration, ...] = (
    Migration(1, "postings and publishing checks", publishing.POSTINGS),
    Migration(2, "delivery slots, clip cleanup and manual deletions", publishing.DELIVERY),
    Migration(3, "drafts", drafts.DRAFTS),
    Migration(4, "posting times in one UTC form", publishing.normalise_times),
    Migration(5, "source scans, imports and the scan budget", discovery.SOURCES),
    Migration(6, "post copy cache", post_copy.POST_COPY),
    Migration(7, "publishing packages and delivery assets", review.PACKAGES),
    Migration(8, "meme jobs, votes and footage searches", memes.MEMES),
    Migration(9, "daily clip batches", daily.DAILY),
    Migration(10, "a posting's platform settings", publishing.POSTING_OPTIONS),
)
