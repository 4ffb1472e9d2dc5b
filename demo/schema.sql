-- Tables of ordvik and talvex. Runs unchanged on SQLite and PostgreSQL (psql, sqlite3 or
-- any runner that splits at semicolons). docs/database.md describes every column.

-- Settings of the converter and of the sender, one row per key.
create table ordvik_config (
  key   varchar(50) not null primary key,
  value varchar(255)
);

create table kesk_config (
  key   varchar(50) not null primary key,
  value varchar(255)
);

-- Rules of the converter: for an IDoc type, segment, target table and message type (or *),
-- the rules in the order of lfdnr.
create table ordvik_segment (
  idoc_typ   varchar(30)  not null,
  seg_name   varchar(30)  not null,
  dest_tab   varchar(63)  not null,
  MessTyp    varchar(30)  not null,
  lfdnr      numeric(10)  not null,
  field      varchar(30),
  dest_field varchar(63),
  action     varchar(1),
  format     varchar(254),
  presql     varchar(254),
  postsql    varchar(254),
  firstsql   varchar(254),
  primary key (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr)
);

-- Work units that other applications hand to the sender. A unit is identified by
-- snummer, sdatetime and sstation; sstatus 01 new, 02 in work, 03 sent, 07 failed,
-- 55 incomplete.
create table talvbuffer (
  stype     varchar(7),
  sstatus   varchar(3),
  snummer   numeric(11),
  sdatetime varchar(27),
  sstring   varchar(255),
  sstation  varchar(27)
);
create index talvbuffer_poll on talvbuffer (sstatus, sdatetime, snummer);

-- How the sender cuts a unit of a type into segment fields: pos orders the fields, K marks
-- a constant taken from Const.
create table talvbustr (
  stype     varchar(7)   not null,
  idoc_seg  varchar(30)  not null,
  seg_field varchar(30)  not null,
  length    numeric(5),
  pos       varchar(10),
  Const     varchar(255),
  sformat   varchar(254)
);

-- IDoc type, message type and sender partner of a unit type.
create table talvburtype (
  stype   varchar(7)  not null primary key,
  idoctyp varchar(30) not null,
  mestyp  varchar(30),
  sndprn  varchar(10)
);

-- The segments of an IDoc type in the order the sender builds them.
create table talvidocstr (
  idoctyp  varchar(30) not null,
  idoc_seg varchar(30) not null,
  pos      numeric(5)  not null,
  primary key (idoctyp, pos)
);

-- Exactly once, converter: one row per IDoc stored, inserted first in the transaction
-- that writes the IDoc's rows.
create table ordvik_idoc_tid (
  tid        varchar(24) not null,
  docnum     varchar(16) not null,
  idoc_count numeric(10) not null,
  recorded   varchar(14) not null,
  primary key (tid, docnum)
);

-- Exactly once, sender: the claim of a unit in work (committed with its update to 02) and
-- its TID (committed before its first call; NULL until then), removed with the update to 03.
-- The unit's key as the sender read it from talvbuffer: snummer as the text the database
-- shows for it, so that numbers of any width and kind are kept exactly. A failed unit (07)
-- keeps its row, and with it the sender's memory of it: how often it failed for itself, when
-- its pause ends (seconds since 1970) and its protocol lines that are not written again;
-- and a digest of the type and data of the unit it was made for, as a key may be used again.
create table talvex_unit_tid (
  snummer   varchar(255) not null,
  sdatetime varchar(255) not null,
  sstation  varchar(255) not null,
  tid       varchar(24)  unique,
  instance  varchar(128) not null,
  recorded  varchar(14)  not null,
  failures  numeric(5),
  due       numeric(12),
  lines     varchar(1000),
  digest    varchar(16),
  primary key (snummer, sdatetime, sstation)
);
